// qvshaderasm: the build step of the library's built-in shaders.
//
// Assembles every source of the shader folder with the platform's assembler (ShaderAssembler),
// checks each code with the library's own token walk and slot limits (QvShaderTable), packs the
// basic and the filter pixel shaders into two QVA archives with their files stored (QvaWriter),
// lays out the channel-mix and model code tables, compresses the three blocks (QvaCompress),
// expands them again to prove them, and writes them as a C++ source of byte arrays. One run does
// everything, so a cross build starts Wine once. A template source (.asmt) gives a whole family of
// shaders: see docs/SHADERS.md. Nothing is written when any source fails.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "QvArchive_.h"
#include "QvShaderTable.h"
#include "QvaPackPlatform.h"
#include "QvaWriter.h"
#include "ShaderAssembler.h"

namespace fs = std::filesystem;

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

namespace {

using Bytes = std::vector<unsigned char>;

enum class GroupKind { Archive, Model, ChannelMix };

// A folder of the shader folder and where its shaders go.
struct Group {
    const char *Folder;
    GroupKind Kind;
    int Block;    // the archive's block (Archive groups)
};

const Group Groups[] = {
    {"Basic", GroupKind::Archive, SHADER_BLOCK_BASIC},
    {"Filter", GroupKind::Archive, SHADER_BLOCK_FILTER},
    {"Model", GroupKind::Model, SHADER_BLOCK_CODES},
    {"ChannelMix", GroupKind::ChannelMix, SHADER_BLOCK_CODES},
};

// One parameter of a template: NAME takes Low..High.
struct TemplateParameter {
    std::string Name;
    int Low, High;
};

// One shader a source gives: its name (no extension) and the macros it is assembled with.
struct ShaderInstance {
    std::string Name;
    ShaderMacros Macros;
};

// One assembled, checked shader.
struct BuiltShader {
    const Group *From;
    std::string Name;
    fs::path Source;
    std::string Where;    // the source and the instance's macros, for messages
    Bytes Code;
    SHADER_CODE_INFO Info;
};

const char TemplateDirective[] = "// names ";
const int TemplateInstanceMax = 4096;

} // namespace

//------------------------------------------------------------------------------------------------
// Internal functions: small helpers
//------------------------------------------------------------------------------------------------

static int Fail(const std::string &message)
{
    fprintf(stderr, "qvshaderasm: %s\n", message.c_str());
    return 1;
}

// As Fail, for the steps that go on with the next source.
static bool Report(const std::string &message)
{
    Fail(message);
    return false;
}

// Every line of a message, each with the place in front.
static void PrintMessages(const std::string &where, const std::string &messages)
{
    size_t start = 0;
    while (start <= messages.size()) {
        size_t end = messages.find('\n', start);
        if (end == std::string::npos) end = messages.size();
        std::string line = messages.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) fprintf(stderr, "qvshaderasm: %s: %s\n", where.c_str(), line.c_str());
        start = end + 1;
    }
}

static bool ReadWholeFile(const fs::path &path, std::string *text)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    text->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

// Writes beside the target and renames, so a failed write never leaves a half file behind.
static bool WriteWholeFile(const fs::path &path, const std::string &text)
{
    fs::path temporary = path;
    temporary += ".new";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) return false;
        file.write(text.data(), (std::streamsize)text.size());
        if (!file) return false;
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    return !error;
}

static std::string Upper(std::string text)
{
    for (char &c : text) c = (char)toupper((unsigned char)c);
    return text;
}

static bool IsNameCharacter(char c) { return isalnum((unsigned char)c) || c == '_'; }

static bool IsPlainName(const std::string &name)
{
    return !name.empty() && name.size() <= 200 && std::all_of(name.begin(), name.end(), IsNameCharacter);
}

static std::string ShaderModelName(const SHADER_CODE_INFO &info)
{
    char text[32];
    if (info.Minor == 0) {
        snprintf(text, sizeof(text), "%s_%d_0", info.IsVertex ? "vs" : "ps", info.Major);
    } else {
        snprintf(text, sizeof(text), "%s_%d_x", info.IsVertex ? "vs" : "ps", info.Major);
    }
    return text;
}

//------------------------------------------------------------------------------------------------
// Internal functions: sources and templates
//------------------------------------------------------------------------------------------------

// The .asm and .asmt files of a folder, by name (a missing folder has none).
static bool ListSources(const fs::path &folder, std::vector<fs::path> *sources, std::string *error)
{
    std::error_code code;
    if (!fs::exists(folder, code)) return true;
    for (fs::directory_iterator entry(folder, code), end; !code && entry != end; entry.increment(code)) {
        if (!entry->is_regular_file()) continue;
        std::string extension = Upper(entry->path().extension().u8string());
        if (extension == ".ASM" || extension == ".ASMT") sources->push_back(entry->path());
    }
    if (code) {
        *error = "cannot list " + DisplayPath(folder) + ": " + code.message();
        return false;
    }
    std::sort(sources->begin(), sources->end());
    return true;
}

// "{NAME=LOW-HIGH}" at pattern[at] (just after the brace): the parameter and the index after '}'.
static bool ParseParameter(const std::string &pattern, size_t at, TemplateParameter *parameter, size_t *next)
{
    size_t close = pattern.find('}', at);
    if (close == std::string::npos) return false;
    std::string inner = pattern.substr(at, close - at);
    size_t equals = inner.find('='), dash = inner.find('-', equals == std::string::npos ? 0 : equals);
    if (equals == std::string::npos || dash == std::string::npos) return false;
    parameter->Name = inner.substr(0, equals);
    std::string low = inner.substr(equals + 1, dash - equals - 1), high = inner.substr(dash + 1);
    auto isNumber = [](const std::string &text) {
        return !text.empty() && text.size() <= 4 && std::all_of(text.begin(), text.end(), ::isdigit);
    };
    if (!IsPlainName(parameter->Name) || isdigit((unsigned char)parameter->Name[0]) || !isNumber(low) ||
        !isNumber(high)) {
        return false;
    }
    parameter->Low = atoi(low.c_str());
    parameter->High = atoi(high.c_str());
    *next = close + 1;
    return parameter->Low <= parameter->High;
}

// The shaders of a template whose first line is "// names PATTERN": one for every combination of
// the parameters' values, the first parameter changing slowest.
static bool ExpandTemplate(const std::string &text, std::vector<ShaderInstance> *instances, std::string *error)
{
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, strlen(TemplateDirective), TemplateDirective) != 0) {
        *error = "a template must begin with the line \"// names PATTERN\"";
        return false;
    }
    std::string pattern = line.substr(strlen(TemplateDirective));
    std::vector<std::string> literals(1);
    std::vector<TemplateParameter> parameters;
    for (size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '{') {
            TemplateParameter parameter;
            if (!ParseParameter(pattern, i + 1, &parameter, &i)) {
                *error = "a template parameter is written {NAME=LOW-HIGH}: " + pattern;
                return false;
            }
            parameters.push_back(parameter);
            literals.emplace_back();
        } else if (IsNameCharacter(pattern[i])) {
            literals.back() += pattern[i++];
        } else {
            *error = "a shader name holds letters, digits and '_' only: " + pattern;
            return false;
        }
    }
    if (parameters.empty()) {
        *error = "a template needs at least one {NAME=LOW-HIGH} parameter: " + pattern;
        return false;
    }
    long long total = 1;
    for (const TemplateParameter &parameter : parameters) {
        total *= parameter.High - parameter.Low + 1;
        if (total > TemplateInstanceMax) {
            *error = "a template gives at most " + std::to_string(TemplateInstanceMax) + " shaders";
            return false;
        }
    }
    std::vector<int> values;
    for (const TemplateParameter &parameter : parameters) values.push_back(parameter.Low);
    for (long long n = 0; n < total; n++) {
        ShaderInstance instance;
        instance.Name = literals[0];
        for (size_t p = 0; p < parameters.size(); p++) {
            instance.Name += std::to_string(values[p]) + literals[p + 1];
            instance.Macros.emplace_back(parameters[p].Name, std::to_string(values[p]));
        }
        instances->push_back(instance);
        for (size_t p = parameters.size(); p-- > 0;) {
            if (++values[p] <= parameters[p].High) break;
            values[p] = parameters[p].Low;
        }
    }
    return true;
}

static std::string DescribeInstance(const fs::path &source, const ShaderInstance &instance)
{
    std::string where = DisplayPath(source);
    if (instance.Macros.empty()) return where;
    where += " (";
    for (size_t i = 0; i < instance.Macros.size(); i++) {
        where += (i ? " " : "") + instance.Macros[i].first + "=" + instance.Macros[i].second;
    }
    return where + ")";
}

//------------------------------------------------------------------------------------------------
// Internal functions: checks
//------------------------------------------------------------------------------------------------

// A model shader's name: "NN_vs_2_0", "NN_ps_2_0", "NN_vs_3_0" or "NN_ps_3_0" (record NN).
static bool ParseModelName(const std::string &name, int *record, int *slot)
{
    if (name.size() != 9 || !isdigit((unsigned char)name[0]) || !isdigit((unsigned char)name[1]) || name[2] != '_') {
        return false;
    }
    static const char *const Kinds[MODEL_SHADER_SLOT_COUNT] = {"vs_2_0", "ps_2_0", "vs_3_0", "ps_3_0"};
    for (int i = 0; i < MODEL_SHADER_SLOT_COUNT; i++) {
        if (name.compare(3, 6, Kinds[i]) == 0) {
            *record = (name[0] - '0') * 10 + (name[1] - '0');
            *slot = i;
            return true;
        }
    }
    return false;
}

// A channel-mix shader's name: four of R, G, B, A (the source of red, green, blue and alpha).
static bool ParseChannelMixName(const std::string &name, int *number)
{
    if (name.size() != 4) return false;
    *number = 0;
    for (char c : name) {
        const char *at = c ? strchr("RGBA", c) : nullptr;
        if (!at) return false;
        *number = *number * 4 + (int)(at - "RGBA");
    }
    return true;
}

// The rules of the shader's group: its name, its model, its slots.
static bool CheckShader(const BuiltShader &shader, std::string *error)
{
    const SHADER_CODE_INFO &info = shader.Info;
    int record = 0, slot = 0, number = 0;
    if (shader.From->Kind == GroupKind::Model) {
        if (!ParseModelName(shader.Name, &record, &slot)) {
            *error = "a model shader is named NN_vs_2_0, NN_ps_2_0, NN_vs_3_0 or NN_ps_3_0, not " + shader.Name;
            return false;
        }
        std::string expected = shader.Name.substr(3);
        if (ShaderModelName(info) != expected) {
            *error = "the name says " + expected + " but the code is " + ShaderModelName(info);
            return false;
        }
    } else {
        if (shader.From->Kind == GroupKind::ChannelMix && !ParseChannelMixName(shader.Name, &number)) {
            *error = "a channel-mix shader is named by four of R, G, B and A, not " + shader.Name;
            return false;
        }
        if (!IsPlainName(shader.Name)) {
            *error = "a shader name holds letters, digits and '_' only: " + shader.Name;
            return false;
        }
        // These are drawn with no vertex shader, which a ps_3_0 code needs.
        if (info.IsVertex || info.Major != 2 || info.Minor != 0) {
            *error = "must be ps_2_0, not " + ShaderModelName(info);
            return false;
        }
    }
    if (!IsWithinShaderSlotLimits(&info)) {
        SHADER_SLOT_LIMITS limits;
        GetShaderSlotLimits(&info, &limits);
        char text[200];
        if (limits.Total) {
            snprintf(text, sizeof(text), "takes %d instruction slots; %s allows %d",
                     info.ArithmeticSlots + info.TextureSlots, ShaderModelName(info).c_str(), limits.Total);
        } else {
            snprintf(text, sizeof(text), "takes %d arithmetic and %d texture slots; %s allows %d and %d",
                     info.ArithmeticSlots, info.TextureSlots, ShaderModelName(info).c_str(), limits.Arithmetic,
                     limits.Texture);
        }
        *error = text;
        return false;
    }
    return true;
}

//------------------------------------------------------------------------------------------------
// Internal functions: assembling
//------------------------------------------------------------------------------------------------

// Assembles and checks every shader of one source; false after printing why. A template stops at
// its first failing shader: the others would mostly repeat its messages.
static bool BuildSource(const Group &group, const fs::path &source, std::vector<BuiltShader> *shaders)
{
    std::string text, error;
    if (!ReadWholeFile(source, &text)) return Report("cannot read " + DisplayPath(source));
    // Editors may save UTF-8 with a byte order mark, which the assembler takes for input.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::vector<ShaderInstance> instances;
    if (Upper(source.extension().u8string()) == ".ASMT") {
        if (!ExpandTemplate(text, &instances, &error)) return Report(DisplayPath(source) + ": " + error);
    } else {
        instances.push_back({source.stem().u8string(), {}});
    }
    for (const ShaderInstance &instance : instances) {
        BuiltShader shader = {&group, instance.Name, source, DescribeInstance(source, instance), {}, {}};
        std::string messages;
        if (!AssembleShader(source, text, instance.Macros, &shader.Code, &messages)) {
            PrintMessages(shader.Where, messages);
            return false;
        }
        PrintMessages(shader.Where + ": warning", messages);
        if (WalkShaderCode(shader.Code.data(), shader.Code.size(), &shader.Info) != 0) {
            return Report(shader.Where + ": the assembler gave no complete shader model 2.0 or 3.0 code");
        }
        if (!CheckShader(shader, &error)) return Report(shader.Where + ": " + error);
        shaders->push_back(shader);
    }
    return true;
}

// Two shaders of one group may not share a name (archive lookups ignore the case of letters).
static bool CheckUniqueNames(const std::vector<BuiltShader> &shaders)
{
    std::map<std::string, const BuiltShader *> seen;
    bool good = true;
    for (const BuiltShader &shader : shaders) {
        std::string key = std::string(shader.From->Folder) + "/" + Upper(shader.Name);
        auto found = seen.find(key);
        if (found != seen.end()) {
            good = Report(shader.Where + ": the name " + shader.Name + " is given by " + found->second->Where + " too");
        } else {
            seen[key] = &shader;
        }
    }
    return good;
}

//------------------------------------------------------------------------------------------------
// Internal functions: the blocks
//------------------------------------------------------------------------------------------------

static bool PackArchive(const std::vector<BuiltShader> &shaders, int block, Bytes *archive, std::string *error)
{
    std::vector<QvaWriteEntry> entries;
    for (const BuiltShader &shader : shaders) {
        if (shader.From->Kind != GroupKind::Archive || shader.From->Block != block) continue;
        QvaWriteEntry entry;
        entry.Path = shader.Name + ".pso";
        entry.Data = shader.Code;
        entries.push_back(entry);
    }
    QvaWriteOptions options;
    // Stored as they are: the library locates each code inside the expanded block.
    options.CompressMinSize = -1;
    return WriteQvaArchive(entries, options, archive, error);
}

static bool LayOutTables(const std::vector<BuiltShader> &shaders, Bytes *tables, std::string *error)
{
    SHADER_CODE_REF channelMix[CHANNEL_MIX_CODE_COUNT] = {};
    std::vector<SHADER_CODE_REF> model;
    for (const BuiltShader &shader : shaders) {
        int record = 0, slot = 0, number = 0;
        if (shader.From->Kind == GroupKind::ChannelMix && ParseChannelMixName(shader.Name, &number)) {
            channelMix[number] = {shader.Code.data(), shader.Code.size()};
        } else if (shader.From->Kind == GroupKind::Model && ParseModelName(shader.Name, &record, &slot)) {
            size_t index = (size_t)record * MODEL_SHADER_SLOT_COUNT + (size_t)slot;
            if (model.size() <= index) model.resize((size_t)(record + 1) * MODEL_SHADER_SLOT_COUNT);
            model[index] = {shader.Code.data(), shader.Code.size()};
        }
    }
    size_t records = model.size() / MODEL_SHADER_SLOT_COUNT;
    size_t size = WriteShaderBlockTables(channelMix, model.data(), records, nullptr, 0);
    tables->resize(size);
    if (size == 0 || WriteShaderBlockTables(channelMix, model.data(), records, tables->data(), size) != size) {
        *error = "a table code is larger than 65532 bytes";
        return false;
    }
    return true;
}

// The compressed block, proved by expanding it again.
static bool CompressBlock(const Bytes &data, Bytes *block, std::string *error)
{
    *block = QvaCompress(data.data(), data.size());
    Bytes again(data.size());
    int64_t expanded = block->empty() ? -1 : QvaExpand(block->data(), block->size(), again.data(), again.size());
    if (expanded != (int64_t)data.size() || again != data) {
        *error = "a compressed block does not expand to its data";
        return false;
    }
    return true;
}

static std::string BlockSource(const Bytes blocks[SHADER_CODE_BLOCK_COUNT])
{
    std::string text =
        "// The library's built-in shaders, compressed: written by qvshaderasm from\n"
        "// Source/Library/Main/Shaders at build time. Do not edit; see docs/SHADERS.md.\n"
        "#include \"QvShaderTable.h\"\n\n";
    char hex[8];
    for (int b = 0; b < SHADER_CODE_BLOCK_COUNT; b++) {
        text += "static const unsigned char Block" + std::to_string(b) + "[" + std::to_string(blocks[b].size()) +
                "] = {";
        for (size_t i = 0; i < blocks[b].size(); i++) {
            snprintf(hex, sizeof(hex), "0x%02x,", blocks[b][i]);
            text += (i % 16 == 0 ? "\n    " : " ");
            text += hex;
        }
        text += "\n};\n\n";
    }
    text += "extern const SHADER_CODE_BLOCK BuiltInShaderBlocks[SHADER_CODE_BLOCK_COUNT] = {\n";
    for (int b = 0; b < SHADER_CODE_BLOCK_COUNT; b++) {
        text += "    {Block" + std::to_string(b) + ", sizeof(Block" + std::to_string(b) + ")},\n";
    }
    return text + "};\n";
}

// One line per shader and per block: what was built and how large it is.
static std::string Listing(const std::vector<BuiltShader> &shaders, const Bytes data[SHADER_CODE_BLOCK_COUNT],
                           const Bytes blocks[SHADER_CODE_BLOCK_COUNT])
{
    std::string text;
    char line[400];
    for (const BuiltShader &shader : shaders) {
        snprintf(line, sizeof(line), "%s/%s %s arithmetic %d texture %d bytes %u\n", shader.From->Folder,
                 shader.Name.c_str(), ShaderModelName(shader.Info).c_str(), shader.Info.ArithmeticSlots,
                 shader.Info.TextureSlots, (unsigned)shader.Code.size());
        text += line;
    }
    for (int b = 0; b < SHADER_CODE_BLOCK_COUNT; b++) {
        snprintf(line, sizeof(line), "block %d: %u bytes, compressed %u\n", b, (unsigned)data[b].size(),
                 (unsigned)blocks[b].size());
        text += line;
    }
    return text;
}

//------------------------------------------------------------------------------------------------
// Main
//------------------------------------------------------------------------------------------------

int main(int argc, char **argv)
{
    std::vector<QvaPackArgument> arguments = GetQvaPackArguments(argc, argv);
    if (arguments.size() < 2 || arguments.size() > 3) {
        fprintf(stderr, "usage: qvshaderasm SHADER_FOLDER OUTPUT.cpp [LISTING.txt]\n");
        return 2;
    }
    const fs::path folder = arguments[0].Path, output = arguments[1].Path;
    std::string error;
    if (!LoadShaderAssembler(&error)) return Fail(error);

    std::vector<BuiltShader> shaders;
    bool good = true;
    for (const Group &group : Groups) {
        std::vector<fs::path> sources;
        if (!ListSources(folder / group.Folder, &sources, &error)) return Fail(error);
        for (const fs::path &source : sources) good = BuildSource(group, source, &shaders) && good;
    }
    if (!good || !CheckUniqueNames(shaders)) return Fail("no shader blocks written: the sources above failed");

    Bytes data[SHADER_CODE_BLOCK_COUNT], blocks[SHADER_CODE_BLOCK_COUNT];
    if (!PackArchive(shaders, SHADER_BLOCK_BASIC, &data[SHADER_BLOCK_BASIC], &error) ||
        !PackArchive(shaders, SHADER_BLOCK_FILTER, &data[SHADER_BLOCK_FILTER], &error) ||
        !LayOutTables(shaders, &data[SHADER_BLOCK_CODES], &error)) {
        return Fail(error);
    }
    for (int b = 0; b < SHADER_CODE_BLOCK_COUNT; b++) {
        if (!CompressBlock(data[b], &blocks[b], &error)) return Fail(error);
    }
    if (!WriteWholeFile(output, BlockSource(blocks))) return Fail("cannot write " + DisplayPath(output));
    if (arguments.size() == 3 && !WriteWholeFile(arguments[2].Path, Listing(shaders, data, blocks))) {
        return Fail("cannot write " + DisplayPath(arguments[2].Path));
    }
    return 0;
}
