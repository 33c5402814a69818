// Any keys into any key-input record, and any bytes read as a candidate list: the record stays
// sound after every character (length within the maximum, a NUL at the end, cursor, selection and
// draw start inside the text and on character boundaries), and list reads stay inside the copy.
//
// Input: byte 0 the maximum length (0-63) and byte 1 the limits, shift and character set; then a
// clipboard text up to the first 0xFF byte; the rest are bytes pushed into the character buffer
// and fed to the record one at a time, each followed by a scroll of the draw start. The whole
// input is also read as a candidate list. Buffers are allocated to their exact sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QvInputString.h"
#include "QvText.h"

namespace {

void Check(bool condition)
{
    if (!condition) abort();
}

std::string Clipboard;
int Shift;

int ReadFuzzClipboard(char *buffer, int size)
{
    if (buffer == nullptr) return (int)Clipboard.size() + 1;
    size_t n = Clipboard.size() < (size_t)size - 1 ? Clipboard.size() : (size_t)size - 1;
    memcpy(buffer, Clipboard.data(), n);
    buffer[n] = '\0';
    return 0;
}

int WriteFuzzClipboard(const char *text)
{
    Clipboard = text;
    return 0;
}

int IsFuzzShiftHeld(void) { return Shift; }

int MeasureBytes(const char *text, int length, void *)
{
    int width = 0;
    for (int i = 0; i < length; i++) width += 3 + ((unsigned char)text[i] & 7);
    return width;
}

void PrintNothing(int, int, const char *, int, int, void *) {}
void BoxNothing(int, int, int, int, int, int, void *) {}

void CheckPosition(const TEXTINPUTRECORD &r, int position, int charSet)
{
    Check(position >= 0 && position <= r.Length);
    if (position > 0 && position < r.Length) Check(GetDoubleByteState(r.Text, position, charSet) != 2);
}

void CheckRecord(const TEXTINPUTRECORD &r, int charSet)
{
    Check(r.Length >= 0 && r.Length <= r.MaxLength);
    Check(r.Text[r.Length] == '\0' && strlen(r.Text) == (size_t)r.Length);
    CheckPosition(r, r.Cursor, charSet);
    CheckPosition(r, r.DrawStart, charSet);
    Check((r.SelectAnchor == -1) == (r.SelectEnd == -1));
    if (r.SelectAnchor != -1) {
        CheckPosition(r, r.SelectAnchor, charSet);
        CheckPosition(r, r.SelectEnd, charSet);
    }
}

void CheckCandidateList(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    int count, selection;
    if (ReadCandidateListHeader(copy.data(), (int)copy.size(), &count, &selection) != 0) return;
    Check(count >= 0 && 24 + 4 * (size_t)count <= size);
    Check(count == 0 ? selection == 0 : selection >= 0 && selection < count);
    for (int i = 0; i < count; i++) {
        const char *text;
        int length;
        if (ReadCandidate(copy.data(), (int)copy.size(), i, &text, &length) != 0) continue;
        Check(text >= (const char *)copy.data() && text + length <= (const char *)copy.data() + size);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CheckCandidateList(data, size);
    if (size < 2) return 0;
    int maxLength = data[0] & 63;
    int flags = data[1];
    int charSet = (flags >> 5) % 5;
    SetCharSet(charSet);
    size_t at = 2;
    Clipboard.clear();
    while (at < size && data[at] != 0xFF) Clipboard.push_back((char)data[at++]);
    at++;

    std::vector<char> text((size_t)maxLength + 1, '\0');
    TEXTINPUTRECORD record;
    InitTextInputRecord(&record, text.data(), maxLength);
    record.NumericOnly = flags & 1;
    record.SingleByteOnly = (flags >> 1) & 1;
    record.DoubleByteOnly = (flags >> 2) & 1;
    record.CancelAllowed = (flags >> 3) & 1;
    const TEXT_INPUT_HOST host = {ReadFuzzClipboard, WriteFuzzClipboard, IsFuzzShiftHeld, nullptr};
    const TEXT_PAINTER painter = {MeasureBytes, PrintNothing, BoxNothing, nullptr};
    ClearCharCodes();
    for (; at < size && !record.Finished; at++) {
        Shift = (data[at] & 0x80) && (flags & 16) ? 1 : 0;
        PushCharCode((char)data[at]);
        FeedTextInput(&record, &host);
        CheckRecord(record, charSet);
        ScrollTextInput(&record, 20 + (data[at] & 31), &painter);
        CheckRecord(record, charSet);
    }
    return 0;
}
