#pragma once
// The programs the tests and benchmarks start, by path. The build writes
// them into one source file of its own (program_paths.cpp in the build
// folder): as compile definitions they named this checkout in every test's
// compilation, so that no compilation could be reused from the compiler
// cache by another clone. Empty where a program is not built.

namespace zv::test::programs {

extern const char* const zendrova;
extern const char* const relay;
extern const char* const schtasks;
extern const char* const setx;
extern const char* const toolLeavingChild;
extern const char* const editorStandin;

}  // namespace zv::test::programs

#define ZV_BINARY ::zv::test::programs::zendrova
#define ZV_RELAY_BINARY ::zv::test::programs::relay
#define ZV_SCHTASKS_BINARY ::zv::test::programs::schtasks
#define ZV_SETX_BINARY ::zv::test::programs::setx
#define ZV_TOOL_LEAVING_CHILD ::zv::test::programs::toolLeavingChild
#define ZV_EDITOR_STANDIN ::zv::test::programs::editorStandin
