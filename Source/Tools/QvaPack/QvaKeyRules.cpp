// QvaKeyRules: the text form of key rules, for qvapack's --key-rules and for the tests.
//
// One item a line, starting from the built-in rules, so a text names only what it changes.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "QvArchive_.h"
#include "QvaWriter.h"

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static bool ParseNumber(const std::string &word, int base, unsigned limit, unsigned *value)
{
    // The cap of four characters keeps strtoul far from overflow (at most 9999 or FFFF), so errno
    // need not be looked at. An empty word is refused here because strtoul would read it as 0.
    if (word.empty() || word.size() > 4) return false;
    char *end = nullptr;
    const unsigned long parsed = strtoul(word.c_str(), &end, base);
    // A word must be used up to its end, so "1G" fails at the G. A "-1" wraps round to a huge
    // unsigned value and fails the limit. *value is written only on success.
    if (*end != '\0' || parsed > limit) return false;
    *value = (unsigned)parsed;
    return true;
}

// One operation from the words at *at: "not", "swap", "xor HH" or "rol N".
static bool ParseOperation(const std::vector<std::string> &words, size_t *at, unsigned char *operation,
                           unsigned char *argument)
{
    // The caller must make sure that *at is inside words. The index moves past each word read, so
    // the caller can go on with the next operation.
    const std::string &name = words[(*at)++];
    unsigned value = 0;
    *argument = 0;
    if (name == "not") {
        *operation = QVA_KEY_OP_NOT;
    } else if (name == "swap") {
        *operation = QVA_KEY_OP_SWAP;
    } else if ((name == "xor" || name == "rol") && *at < words.size()) {
        const bool isXor = name == "xor";
        // The xor argument is hexadecimal and the rol argument decimal: "xor 10" stores 16, while
        // "rol 10" is over 7 and refused.
        if (!ParseNumber(words[(*at)++], isXor ? 16 : 10, isXor ? 255 : 7, &value)) return false;
        // Rotating by 0 would leave a byte as it was, so it is not accepted as an operation.
        if (!isXor && value == 0) return false;
        *operation = isXor ? QVA_KEY_OP_XOR : QVA_KEY_OP_ROTATE;
        *argument = (unsigned char)value;
    } else {
        // An "xor" or "rol" that ends the line also comes here, since its argument is missing.
        return false;
    }
    return true;
}

// Needs at least one word. *rules changes only after the whole line has been accepted.
static bool ParseLine(const std::vector<std::string> &words, QVA_KEY_RULES *rules)
{
    unsigned value;
    if ((words[0] == "no-key" || words[0] == "fallback") && words.size() == 2) {
        if (!ParseNumber(words[1], 16, 255, &value)) return false;
        (words[0] == "no-key" ? rules->NoKeyByte : rules->FallbackByte) = (unsigned char)value;
        return true;
    }
    if (words[0] != "step" || words.size() < 3 || !ParseNumber(words[1], 10, QVA_KEY_SIZE - 1, &value)) return false;
    // A step line replaces the whole step: with one operation given, Second stays QVA_KEY_OP_NONE
    // and the built-in second operation is dropped.
    QVA_KEY_STEP step = {QVA_KEY_OP_NONE, 0, QVA_KEY_OP_NONE, 0};
    size_t at = 2;
    if (!ParseOperation(words, &at, &step.First, &step.FirstArgument)) return false;
    if (at < words.size() && !ParseOperation(words, &at, &step.Second, &step.SecondArgument)) return false;
    // Two operations are the most a step holds. "step 0 not swap not" stops with at 4 of 5 words
    // and is refused.
    if (at != words.size()) return false;
    rules->Steps[value] = step;
    return true;
}

static std::string FormatOperation(unsigned char operation, unsigned char argument)
{
    char text[16];
    switch (operation) {
    case QVA_KEY_OP_NOT: return "not";
    case QVA_KEY_OP_SWAP: return "swap";
    case QVA_KEY_OP_XOR: snprintf(text, sizeof text, "xor %02X", argument); return text;
    case QVA_KEY_OP_ROTATE: snprintf(text, sizeof text, "rol %u", argument); return text;
    default: return "";
    }
}

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

bool ParseQvaKeyRules(const std::string &text, QVA_KEY_RULES *rules, std::string *error)
{
    // The text is applied to a local copy, so the caller's rules stay untouched when a line or the
    // final check fails.
    QVA_KEY_RULES parsed;
    GetQvaBuiltInKeyRules(&parsed);
    std::istringstream lines(text);
    std::string line;
    // Blank and comment lines are counted too, so the number in the error matches the line in the
    // text.
    for (int number = 1; std::getline(lines, line); number++) {
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream split(line);
        std::vector<std::string> words;
        for (std::string word; split >> word;) words.push_back(word);
        if (words.empty()) continue;
        if (!ParseLine(words, &parsed)) {
            *error = "key rules: line " + std::to_string(number) + " is not understood";
            return false;
        }
    }
    // The rules are checked together after the last line, so a set that is unusable halfway
    // through the text does no harm.
    if (CheckQvaKeyRules(&parsed) != 0) {
        *error = "key rules: not usable";
        return false;
    }
    *rules = parsed;
    return true;
}

// Writes in the bases ParseLine reads: hexadecimal for the two bytes and for xor, decimal for step
// numbers and rol.
std::string FormatQvaKeyRules(const QVA_KEY_RULES &rules)
{
    char line[64];
    snprintf(line, sizeof line, "no-key %02X\nfallback %02X\n", rules.NoKeyByte, rules.FallbackByte);
    std::string text = line;
    for (int i = 0; i < QVA_KEY_SIZE; i++) {
        const QVA_KEY_STEP &step = rules.Steps[i];
        text += "step " + std::to_string(i) + " " + FormatOperation(step.First, step.FirstArgument);
        // A missing second operation is left out, and ParseLine turns that back into
        // QVA_KEY_OP_NONE.
        if (step.Second != QVA_KEY_OP_NONE) text += " " + FormatOperation(step.Second, step.SecondArgument);
        text += "\n";
    }
    return text;
}
