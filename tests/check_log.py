#!/usr/bin/python3
"""Checks a Log.txt of the test application with Python's own code page 932 codec: every line is
"stamp:" + tabs + text + CR LF, the stamps never go back, the lines follow the start-up and
shut-down order (the input devices through DirectInput 7), the system report agrees with
/proc/cpuinfo, the graphics device logs its adapter, every format slot (each a candidate of its
slot, depth first) and its caps, and the leak dump is empty.

With --run EMULATOR EXE LOG, first runs the application in the log's directory as a user would:
waits for its "QvLib" window, closes it with Alt+F4 through xdotool, and requires exit code 0."""
import os
import re
import subprocess
import sys
import time


def cpuinfo():
    text = open("/proc/cpuinfo").read()
    processors = len(re.findall(r"^processor\s*:", text, re.M))
    vendor = re.search(r"^vendor_id\s*:\s*(.*)$", text, re.M).group(1).strip()
    model = re.search(r"^model name\s*:\s*(.*)$", text, re.M)
    return processors, vendor, model.group(1).strip() if model else None


def one_of(*formats):
    return "(" + "|".join("D3DFMT_" + name for name in formats) + ")"


def input_lines():
    """The input devices' start-up through DirectInput 7: Wine has XInput but no pads."""
    e = re.escape
    return [
        (0, e("DirectInput関係初期化処理")),
        (1, e("XInput DLL の読み込み中... ") + "(" + e("成功") + "|" + e("失敗、XInputは使用しません") + ")"),
        (1, e("DirectInput7 の取得中... 成功")),
        (2, e("引き続き初期化処理... 初期化成功")),
        (1, e("ジョイパッドの初期化... ")),
        (1, e("ジョイパッドの初期化は正常に終了しました")),
        (1, e("マウスデバイスの初期化... 初期化成功")),
        (1, e("キーボードデバイスの初期化... 初期化成功")),
        (0, e("DirectInput 関連の初期化は正常に終了しました")),
    ]


def device_lines():
    """The graphics device's start-up: whatever the adapter, each slot names one of its candidates."""
    e = re.escape
    formats = [
        ("16bit Zバッファフォーマットは %s です", one_of("D16")),
        ("24bit Zバッファフォーマットは %s です", one_of("D24X8", "D32", "D16")),
        ("32bit Zバッファフォーマットは %s です", one_of("D32", "D24X8", "D16")),
        ("16bit カラーフォーマットは %s です", one_of("R5G6B5", "X1R5G5B5")),
        ("32bit カラーフォーマットは %s です", one_of("X8R8G8B8", "R5G6B5", "X1R5G5B5")),
        ("アルファ付き 16bit カラーフォーマットは %s です", one_of("A4R4G4B4", "A8R8G8B8")),
        ("アルファ付き 32bit カラーフォーマットは %s です", one_of("A8R8G8B8", "A4R4G4B4")),
        ("アルファテスト用 16bit カラーフォーマットは %s です", one_of("A1R5G5B5", "A8R8G8B8", "A4R4G4B4")),
        ("アルファテスト用 32bit カラーフォーマットは %s です", one_of("A8R8G8B8", "A1R5G5B5", "A4R4G4B4")),
    ]
    lines = [
        (0, e("DirectDraw オブジェクトの取得を行います....  成功")),
        (0, e("引き続き初期化処理... 初期化に成功しました")),
        (0, e("IDirect3D9Ex オブジェクトを取得します.... 成功")),
        (0, e("IDirect3DDevice9Ex オブジェクトを取得します.... ") + "(ハードウエア|ソフトウエア)" + e("頂点演算を使用します")),
        (0, e("成功")),
        (0, r"Driver:\S.*  Description:\S.*"),
        (0, e("画面のフォーマットは ") + one_of("X8R8G8B8", "R5G6B5", "X1R5G5B5") + e(" です")),
    ]
    lines += [(0, e(text).replace(e("%s"), pattern)) for text, pattern in formats]
    for digit, number in zip("１２３４５", "12345"):
        lines.append((0, e(f"ＤＸＴ{digit}テクスチャフォーマットは") + f"(D3DFMT_DXT{number} です|使えません)"))
    draw = [
        ("描画用 16bit カラーフォーマット", ("R5G6B5", "R5G5B5", "X8R8G8B8")),
        ("描画用 32bit カラーフォーマット", ("X8R8G8B8", "R5G6B5", "R5G5B5")),
        ("描画用アルファ付き 32bit カラーフォーマット", ("A8R8G8B8", "A4R4G4B4")),
        ("描画用ABGR整数16ビット型カラーフォーマット", ("A16B16G16R16",)),
        ("描画用ABGR浮動小数点16ビット型カラーフォーマット", ("A16B16G16R16F",)),
        ("描画用ABGR浮動小数点32ビット型カラーフォーマット", ("A32B32G32R32F", "A16B16G16R16F")),
        ("描画用１チャンネル整数8ビット型カラーフォーマット", ("L8", "A8R8G8B8")),
        ("描画用１チャンネル整数16ビット型カラーフォーマット", ("L16", "G16R16", "A16B16G16R16")),
        ("描画用１チャンネル浮動小数点16ビット型カラーフォーマット", ("R16F", "G16R16F", "A16B16G16R16F", "A32B32G32R32F")),
        ("描画用１チャンネル浮動小数点32ビット型カラーフォーマット", ("R32F", "G32R32F", "A32B32G32R32F", "A16B16G16R16F")),
        ("描画用２チャンネル整数8ビット型カラーフォーマット", ("V8U8", "A8B8G8R8", "A8R8G8B8")),
        ("描画用２チャンネル整数16ビット型カラーフォーマット", ("G16R16", "A16B16G16R16")),
        ("描画用２チャンネル浮動小数点16ビット型カラーフォーマット", ("G16R16F", "A16B16G16R16F", "A32B32G32R32F")),
        ("描画用２チャンネル浮動小数点32ビット型カラーフォーマット", ("G32R32F", "A32B32G32R32F", "A16B16G16R16F")),
    ]
    for kind, names in draw:
        lines.append((0, "(" + e(kind + "は ") + one_of(*names) + e(" です") + "|" + e("使用できる" + kind + "がありませんでした") + ")"))
    lines += [
        (0, r"一度に描画できるプリミティブの最大数:\d+"),
        (0, r"対応している最大頂点インデックス:\d+"),
        (0, r"同時にレンダリングできるバッファの数:([1-9]|1[0-6])"),
        (0, r"最大テクスチャサイズ　幅:\d+ 高さ:\d+"),
        (0, r"テクスチャステージテンポラリレジスタ：(使用可|使用不可)"),
        (0, r"減算合成のハードウェア対応：(ネイティブ|エミュレート)"),
        (0, r"ハードウェア頂点シェーダーバージョンコード：[0-9a-f]+"),
        (0, r"エミュレーション頂点シェーダーバージョンコード：(エミュレーション無し|[0-9a-f]+)"),
        (0, r"ピクセルシェーダーバージョンコード：[0-9a-f]+"),
        (0, r"バックバッファロック転送の時間:\d+nsec  一時的な描画可能バッファを使用した転送の時間:\d+nsec"),
        (0, r"バックバッファロックを使用(します|しません)"),
        (0, e("Ｚバッファを作成します.... 成功")),
        (0, r"プログラマブルシェーダーを使用(します|しません)"),
    ]
    return lines


def expected_lines():
    processors, vendor, model = cpuinfo()
    lines = [
        (0, re.escape("システムの情報を出力します")),
        (1, r"ＱＶライブラリ Ver\d+\.\d+\.\d+"),
        (1, re.escape(f"論理プロセッサの数 : {processors}")),
        (1, r"ＯＳ  Windows[ \w.]* \( Build \d+ .*\)"),
        (1, r"ＣＰＵ動作速度：大体\d+\.\d\dGHz"),
        (1, re.escape("ＭＭＸ命令を使用します")),
        (1, re.escape("ＳＳＥ命令が使用可能です")),
        (1, re.escape("ＳＳＥ２命令が使用可能です")),
        (1, re.escape(f"ＣＰＵベンダ：{vendor}")),
    ]
    if model:
        lines.append((1, r"ＣＰＵ名：\s*" + re.escape(model) + r"\s*"))
    lines += [
        (0, re.escape("ＣＯＭの初期化... 成功しました")),
        (0, r"メモリ総量:\d+\.\d\dMB  空きメモリ領域:\d+\.\d\dMB "),
        (0, re.escape("タイマーの精度を検査します")),
        (0, r"精度結果 更新回数 マルチメディアタイマー：\d+  パフォーマンスカウンター：\d+"),
        (0, r" (パフォーマンスカウンターを使用します タイマー精度 : \d+\.\d{6} KHz "
            r"|Multi Media Timer を使用します Timer 精度 : \d+\.00 ms )"),
        (0, re.escape(" ソフトの二重起動検査... 二重起動はされていませんでした")),
        (0, re.escape("ウインドウクラスを登録します... 登録に成功しました")),
        (0, re.escape("ウインドウモード起動用のウインドウを作成します")),
        (0, re.escape("ウインドウの作成に成功しました")),
        (0, re.escape("ウインドウを表示します")),
        (0, re.escape("ＩＭＥを無効にしました")),
        (0, re.escape("ウインドウスタイルをウインドウモード用に変更します... 完了")),
    ]
    lines += input_lines()
    lines += [
        # Wine without a sound device: XAudio2 is not tried, DirectSound gives up.
        (0, re.escape("XAudio2 の初期化を行います")),
        (1, re.escape("サウンド出力デバイスがありません")),
        (0, re.escape("DirectSound の初期化を行います")),
        (1, re.escape("DirectSound インターフェースの取得を行います....  成功")),
        (1, re.escape("引き続きインターフェースの初期化処理...  初期化に失敗しました")),
        (1, r"エラーコード [0-9a-f]+"),
    ]
    lines += device_lines()
    fonts = [
        (0, re.escape("フォントの初期化を行います")),
        (0, re.escape("フォントの初期化は正常に終了しました")),
    ]
    lines += fonts
    lines += [
        (0, re.escape("文字コードバッファの初期化を行います... 完了しました")),
        (0, re.escape("ウインドウを閉じようとしています")),
        (0, re.escape("ウインドウが破棄されようとしています")),
        (0, re.escape("ソフトを終了する準備が整いました")),
    ]
    lines += fonts
    lines += [
        (0, re.escape("Direct3DDevice9 の解放 2")),
        (0, re.escape("Direct3D9 DLL の解放 1")),
        (0, re.escape("DirectInput 関連の終了処理... 完了")),
        (0, re.escape("ＣＯＭを終了... 完了")),
        (0, ""),
        (0, re.escape("Alloc memory dump")),
        (1, re.escape("Total size:0(0.000kb)  Alloc num:0")),
        (0, ""),
    ]
    return lines


def main(path):
    data = open(path, "rb").read()
    text = data.decode("cp932")  # raises on bytes that are not code page 932
    if not text.endswith("\r\n"):
        sys.exit(f"{path}: the last line has no CR LF")
    lines = text[:-2].split("\r\n")
    expected = expected_lines()
    if len(lines) != len(expected):
        sys.exit(f"{path}: {len(lines)} lines, expected {len(expected)}:\n" + "\n".join(lines))
    last = 0
    for line, (tabs, pattern) in zip(lines, expected):
        match = re.fullmatch(r"(\d+):(\t*)([^\r\n]*)", line)
        if not match:
            sys.exit(f"{path}: malformed line {line!r}")
        stamp = int(match.group(1))
        if stamp < last:
            sys.exit(f"{path}: time stamp goes back at {line!r}")
        last = stamp
        if len(match.group(2)) != tabs or not re.fullmatch(pattern, match.group(3)):
            sys.exit(f"{path}: line {line!r} does not match {tabs} tabs + {pattern!r}")
    print(f"{path}: {len(lines)} lines in order")


def find_window(pid):
    """The application's visible "QvLib" window: Wine gives its X windows the process id."""
    for arguments in (["--pid", str(pid)], []):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", *arguments, "--name", "^QvLib$"],
                               capture_output=True, text=True).stdout.split()
        if found:
            return found[0]
    return None


def run_application(emulator, exe, log):
    directory = os.path.dirname(os.path.abspath(log))
    if os.path.exists(log):
        os.remove(log)
    app = subprocess.Popen([emulator, exe], cwd=directory, stdin=subprocess.DEVNULL)
    try:
        # Without a window manager there is no _NET_ACTIVE_WINDOW: focus the window directly, and
        # try again until the application ends, since the window may not be mapped at first.
        closed = False
        deadline = time.monotonic() + 90
        while app.poll() is None and time.monotonic() < deadline:
            time.sleep(0.5)
            window = find_window(app.pid)
            if window is not None:
                closed = True
                subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "alt+F4"],
                               stderr=subprocess.DEVNULL, check=False)
        if app.poll() is None:
            app.kill()
            app.wait()
            sys.exit(f"{exe}: " + ("did not end after its window was closed" if closed else "no QvLib window"))
    except BaseException:
        app.kill()
        raise
    if app.returncode != 0:
        sys.exit(f"{exe}: exit code {app.returncode}")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--run":
        run_application(sys.argv[2], sys.argv[3], sys.argv[4])
        main(sys.argv[4])
    else:
        main(sys.argv[1])
