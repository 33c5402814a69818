// ShaderAssembler: D3DAssemble resolved by name, with an include handler over the source's folder.
#include "ShaderAssembler.h"

#include <windows.h>
#include <d3dcommon.h>

#include <fstream>
#include <iterator>
#include <list>

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

namespace {

// D3DAssemble as d3dcompiler_47.dll exports it.
typedef HRESULT(WINAPI *ASSEMBLE_FUNCTION)(const void *data, SIZE_T size, const char *fileName,
                                           const D3D_SHADER_MACRO *defines, ID3DInclude *include, UINT flags,
                                           ID3DBlob **shader, ID3DBlob **errors);

// #include "NAME" and #include <NAME> read NAME from the folder of the file being assembled.
class FolderInclude : public ID3DInclude {
public:
    explicit FolderInclude(std::filesystem::path folder) : Folder(std::move(folder)) {}

    // Each call adds its own copy of the file to Texts and hands out a pointer into it, which
    // stays good until Close gets the same pointer. The parent's data argument is ignored, so a
    // nested include is also looked up from Folder, not from the folder of the file that includes
    // it.
    HRESULT STDMETHODCALLTYPE Open(D3D_INCLUDE_TYPE, const char *fileName, const void *, const void **data,
                                   UINT *bytes) override
    {
        // The name is taken as UTF-8, and binary mode keeps line ends as they are, so the byte
        // count matches the file.
        std::ifstream file(Folder / std::filesystem::u8path(fileName), std::ios::binary);
        if (!file) return E_FAIL;
        Texts.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        *data = Texts.back().data();
        *bytes = (UINT)Texts.back().size();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Close(const void *data) override
    {
        // Matches by address, not content: a file opened twice has two entries, and each Close
        // drops just its own.
        for (auto text = Texts.begin(); text != Texts.end(); ++text) {
            if (text->data() == data) {
                Texts.erase(text);
                break;
            }
        }
        return S_OK;
    }

private:
    std::filesystem::path Folder;
    // A list, because its elements stay put as others are added or erased. A vector would move the
    // strings when it grows, and a short string keeps its characters inside the object, so
    // pointers already handed out would dangle.
    std::list<std::string> Texts;
};

} // namespace

//------------------------------------------------------------------------------------------------
// Globals
//------------------------------------------------------------------------------------------------

static ASSEMBLE_FUNCTION Assemble;

//------------------------------------------------------------------------------------------------
// Internal functions
//------------------------------------------------------------------------------------------------

static std::string BlobText(ID3DBlob *blob)
{
    if (!blob) return std::string();
    // The blob's size can count a closing NUL, so trailing NULs and line ends are cut:
    // "warning\r\n\0" becomes "warning".
    std::string text((const char *)blob->GetBufferPointer(), blob->GetBufferSize());
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

//------------------------------------------------------------------------------------------------
// Public functions
//------------------------------------------------------------------------------------------------

bool LoadShaderAssembler(std::string *error)
{
    // The pointer doubles as the loaded flag; after a failure it is still null, so the next call
    // tries again.
    if (Assemble) return true;
    HMODULE module = LoadLibraryA("d3dcompiler_47.dll");
    if (!module) {
        *error = "d3dcompiler_47.dll cannot be loaded";
        return false;
    }
    // The module stays loaded, since Assemble points into it.
    Assemble = (ASSEMBLE_FUNCTION)(void *)GetProcAddress(module, "D3DAssemble");
    if (!Assemble) {
        *error = "d3dcompiler_47.dll has no D3DAssemble";
        return false;
    }
    return true;
}

// LoadShaderAssembler must have returned true first: Assemble is called here without a null check.
bool AssembleShader(const std::filesystem::path &path, const std::string &source, const ShaderMacros &macros,
                    std::vector<unsigned char> *code, std::string *messages)
{
    std::vector<D3D_SHADER_MACRO> defines;
    // Only pointers are stored, so the strings in macros must outlive the call below.
    for (const auto &macro : macros) defines.push_back({macro.first.c_str(), macro.second.c_str()});
    // The array carries no count; this null pair ends it, even when macros is empty.
    defines.push_back({nullptr, nullptr});
    FolderInclude include(path.parent_path());
    ID3DBlob *shader = nullptr, *errors = nullptr;
    std::string name = path.filename().u8string();
    HRESULT result = Assemble(source.data(), source.size(), name.c_str(), defines.data(), &include, 0, &shader,
                              &errors);
    *messages = BlobText(errors);
    if (errors) errors->Release();
    // Success without a shader counts as failure too, and *code is then left as it was.
    if (FAILED(result) || !shader) {
        if (shader) shader->Release();
        if (messages->empty()) *messages = "the assembler failed without a message";
        return false;
    }
    const unsigned char *bytes = (const unsigned char *)shader->GetBufferPointer();
    // Copied before the release, which may free the blob's bytes.
    code->assign(bytes, bytes + shader->GetBufferSize());
    shader->Release();
    return true;
}
