#!/usr/bin/python3
"""Runs a sound test program under Wine with ALSA's default device recording to a WAVE file, then
checks the recording against what the program says it played ("played.txt", one case a line) with
numpy. Usage: sound_capture.py BACKEND DIRECTORY EMULATOR EXE [ARGS...]

BACKEND chooses the output through DLL overrides: "xaudio2_8" (the default DLLs), "xaudio2_7" (no
XAudio2_8.dll) or "directsound" (neither XAudio2 2.8 nor 2.7). The program runs in DIRECTORY, with
HOME at DIRECTORY/.home (as tools/wine-run sets it) holding the .asoundrc.

Each case of played.txt is one run of sound in the recording, set apart by silence, in order:
  exact  the signal, every sample as generated (a mono signal on both channels)
  near   the same, each sample within 1
  split  the signal once, in two runs (stopped and resumed): nothing lost, nothing repeated
  loop   the signal repeated whole at least twice, then cut off anywhere
  level  the signal at the given channel levels in decibels (-100: silent)
  stretched  as many frames as given (the signal resampled), within 1 %
The signal generator is the test program's, written again here."""
import os
import subprocess
import sys
import wave

import numpy as np

OVERRIDES = {"xaudio2_8": "", "xaudio2_7": "xaudio2_8=d", "directsound": "xaudio2_8=d;xaudio2_7=d"}
LOG_MARKS = {
    "xaudio2_8": ["XAudio2_8.dll を使用します", "成功 Ver2.8", "XAudio2 の初期化は正常に終了しました"],
    "xaudio2_7": ["成功 Ver2.7", "X3DAudio.DLL の読み込み中... 成功", "XAudio2 の初期化は正常に終了しました"],
    "directsound": ["XAudio2 の初期化を行います", "XAudio2インターフェースの取得に失敗しました",
                    "DirectSound の初期化を行います", "DirectSound の初期化は正常に終了しました",
                    "DirectSound の終了処理は正常に終了しました"],
}
SILENCE_GAP = 400    # zero frames that end a run of sound


def signal(seed, count, coarse):
    values = np.empty(count, dtype=np.int64)
    state = seed
    for i in range(count):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        r = (state >> 8) & 0xFFFF
        magnitude = 256 * (4 + r % 120) if coarse else 1000 + r % 19000
        values[i] = magnitude if r & 1 else -magnitude
    return values


def expected_frames(seed, frames, channels, coarse):
    values = signal(seed, frames * channels, coarse)
    if channels == 1:
        return np.stack([values, values], axis=1)
    return values.reshape(frames, 2)


def runs_of_sound(samples):
    """(start, end) of the runs of non-silent frames, split at SILENCE_GAP zero frames."""
    loud = np.nonzero(np.any(samples != 0, axis=1))[0]
    if loud.size == 0:
        return []
    breaks = np.nonzero(np.diff(loud) > SILENCE_GAP)[0]
    starts = np.concatenate([[loud[0]], loud[breaks + 1]])
    ends = np.concatenate([loud[breaks], [loud[-1]]]) + 1
    return list(zip(starts.tolist(), ends.tolist()))


def level_db(recorded, original):
    rms = np.sqrt(np.mean(recorded.astype(np.float64) ** 2))
    base = np.sqrt(np.mean(original.astype(np.float64) ** 2))
    return -100.0 if rms < 1.0 else 20 * np.log10(rms / base)


def check_case(case, runs, samples, failures):
    name, shape, seed, frames, channels, coarse, rate, left, right = case
    want = None if shape == "stretched" else expected_frames(int(seed), int(frames), int(channels), int(coarse))
    frames = int(frames)
    if not runs:
        failures.append(f"{name}: nothing more in the recording")
        return
    start, end = runs.pop(0)
    got = samples[start:end]
    if shape in ("exact", "near"):
        off = 0 if shape == "exact" else 1
        if got.shape != want.shape or np.max(np.abs(got - want)) > off:
            same = min(len(got), len(want))
            first = np.nonzero(np.any(np.abs(got[:same] - want[:same]) > off, axis=1))[0]
            failures.append(f"{name} (seed {seed}): {len(got)} frames recorded, {frames} played; first "
                            f"difference at {first[0] if first.size else same}")
    elif shape == "split":
        if not runs:
            failures.append(f"{name}: the resumed part is missing")
            return
        start2, end2 = runs.pop(0)
        joined = np.concatenate([got, samples[start2:end2]])
        if not np.array_equal(joined, want):
            failures.append(f"{name}: the two parts ({len(got)} + {end2 - start2} frames) are not the "
                            f"{frames} frames played once")
    elif shape == "loop":
        rounds = len(got) / frames
        tiled = np.concatenate([want] * (int(rounds) + 1))[:len(got)]
        if rounds < 2 or not np.array_equal(got, tiled):
            bad = np.nonzero(np.any(got != tiled, axis=1))[0]
            failures.append(f"{name}: {rounds:.2f} rounds; first frame off the repeated data "
                            f"{bad[0] if bad.size else '-'}")
    elif shape == "stretched":
        if abs(len(got) - frames) > frames * 0.01:
            failures.append(f"{name}: {len(got)} frames recorded, about {frames} expected")
    elif shape == "level":
        if len(got) < frames * 0.98 or len(got) > frames:
            failures.append(f"{name}: {len(got)} frames recorded, {frames} played")
            return
        # A channel at -100 dB is silent, which leaves the run shorter only by rounding at its ends.
        aligned = want[:len(got)]
        for channel, expected in ((0, float(left)), (1, float(right))):
            measured = level_db(got[:, channel], aligned[:, channel])
            tolerance = 0.5 if expected > -99 else 0.0
            if expected <= -99 and measured > -99 or expected > -99 and abs(measured - expected) > tolerance:
                failures.append(f"{name} (seed {seed}) channel {channel}: {measured:.2f} dB, {expected:.2f} "
                                f"dB set")


def read_log():
    raw = open("Log.txt", "rb").read()
    return raw.decode("cp932")


def main():
    backend, directory, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(os.path.join(directory, ".home"), exist_ok=True)
    os.chdir(directory)
    recording = os.path.join(os.getcwd(), "recording.wav")
    for name in ("recording.wav", "played.txt", "Log.txt"):
        if os.path.exists(name):
            os.remove(name)
    with open(os.path.join(".home", ".asoundrc"), "w") as rc:
        rc.write(f'pcm.rec {{ type file; slave.pcm "null"; file "{recording}"; format "wav" }}\n')
        rc.write('pcm.!default { type plug; slave { pcm "rec"; format S16_LE } }\n')
    environment = dict(os.environ)
    if OVERRIDES[backend]:
        environment["WINEDLLOVERRIDES"] = OVERRIDES[backend]
    result = subprocess.run(command, env=environment)
    if result.returncode != 0:
        print(f"the test program ended with {result.returncode}")
        return 1

    failures = []
    log = read_log()
    for mark in LOG_MARKS[backend]:
        if mark not in log:
            failures.append(f"the log lacks {mark!r}")
    if not os.path.exists("played.txt"):
        for failure in failures:
            print("FAIL:", failure)
        return 1 if failures else 0
    with wave.open(recording) as file:
        if file.getnchannels() != 2 or file.getsampwidth() != 2:
            print(f"recording: {file.getnchannels()} channels of {file.getsampwidth()} bytes")
            return 1
        samples = np.frombuffer(file.readframes(file.getnframes()), dtype="<i2").astype(np.int64).reshape(-1, 2)
        rate = file.getframerate()
    cases = [line.split() for line in open("played.txt") if line.strip()]
    runs = runs_of_sound(samples)
    print(f"{backend}: {len(samples)} frames at {rate} Hz recorded, {len(runs)} runs of sound, "
          f"{len(cases)} cases played")
    if cases and int(cases[0][6]) != rate:
        failures.append(f"recorded at {rate} Hz, played at {cases[0][6]} Hz")
    for case in cases:
        check_case(case, runs, samples, failures)
    if runs:
        failures.append(f"{len(runs)} runs of sound more than played, the first at frame {runs[0][0]}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
