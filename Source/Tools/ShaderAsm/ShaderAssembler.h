// ShaderAssembler: the platform's Direct3D 9 shader assembler, D3DAssemble of d3dcompiler_47.dll.
//
// The function is found by name at run time (the MinGW import libraries and headers do not declare
// it), so the tool runs on any Windows and under Wine. Sources may #include files beside them.
#ifndef SHADERASSEMBLER_H
#define SHADERASSEMBLER_H

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using ShaderMacros = std::vector<std::pair<std::string, std::string>>;

// Loads the assembler; false with *error when the library or the function is missing.
bool LoadShaderAssembler(std::string *error);

// Assembles source (the text of the file at path, whose folder #include reads from) with the
// macros defined. true with *code; false with the assembler's messages in *messages. Warnings of a
// successful run are in *messages too.
bool AssembleShader(const std::filesystem::path &path, const std::string &source, const ShaderMacros &macros,
                    std::vector<unsigned char> *code, std::string *messages);

#endif
