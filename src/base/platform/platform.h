#pragma once
// The platform layer: everything that differs between Windows and POSIX.
// The interface uses only standard C++ types; posix*.cpp holds the POSIX
// implementation, windows*.cpp the Windows one, one concern a file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zv::platform {

// ---- build platform ----
std::string_view osName();            // "linux", "windows"
std::string_view archName();          // "amd64"
char pathSeparator();                 // '/' or '\\'
std::string_view executableSuffix();  // "" or ".exe"

// ---- program start ----
// The program's arguments after its name, in UTF-8. Windows takes them from
// the wide command line, since the narrow `argv` is in the ANSI code page.
std::vector<std::string> commandLineArguments(int argc, char** argv);
// Makes the console (when there is one) take UTF-8 output and interpret the
// ANSI colour sequences. Nothing to do on POSIX terminals.
void prepareConsole();

// ---- environment ----
// The value of an environment variable; empty when unset.
std::string getEnv(std::string_view name);
// True and the value when the variable is set (possibly to "").
bool lookupEnv(std::string_view name, std::string& value);
Result<void> setEnv(std::string_view name, std::string_view value);

// ---- the user and the process ----
// The current user's home folder; empty when it cannot be determined.
std::string homeDir();
std::string hostName();  // empty when unreadable
int processId();
// Path of the running program file.
Result<std::string> executablePath();
// The path with every symbolic link resolved.
Result<std::string> resolveSymlinks(std::string_view path);

// ---- files ----
// Creates the folder and its missing parents with the given mode.
Result<void> makeDirs(std::string_view path, unsigned mode);
Result<std::string> readFile(std::string_view path);
// Creates the file with `mode` or truncates an existing one (keeping its mode).
Result<void> writeFile(std::string_view path, std::string_view data, unsigned mode);
// Copies a file piece by piece, never holding it whole in memory (a program
// with its debugging information can be hundreds of megabytes); `to` is
// created with `mode` or truncated.
Result<void> copyFile(std::string_view from, std::string_view to, unsigned mode);
Result<void> removeFile(std::string_view path);
// Leaves reading and writing the file to its owner alone: mode 0600 on
// POSIX; on Windows an ACL of its own, not inherited, that grants the
// current user and nobody else.
Result<void> restrictToOwner(std::string_view path);
// Whether nobody but the owner may read the file (by its mode; on Windows
// by its ACL: protected, and every entry that allows anything names the
// current user).
bool onlyOwnerMayRead(std::string_view path);
bool fileExists(std::string_view path);

// Runs between the flush and the rename of replaceFile; a failure here
// fails the replacement like any other step (tests inject faults with it).
using BeforeReplace = std::function<Result<void>(std::string_view tempPath)>;
// Replaces the file at `path` with `data` so that no crash, full disk or
// power cut leaves it empty or half-written: the data goes to a new file in
// the same folder, created with `mode` from the start (with the old file's
// permissions when there is one), is flushed to disk and then renamed over
// `path`. On failure the old file stays as it was and the new one is
// removed. Errors name `path`.
Result<void> replaceFile(std::string_view path, std::string_view data, unsigned mode,
                         const BeforeReplace& beforeReplace = {});
// replaceFile for a file that holds what only its owner may read: always
// 0600, whatever the old file allowed, and refused when `path` is a
// symbolic link (or anything but a regular file), so that nobody can point
// it at a file of their choosing.
Result<void> replacePrivateFile(std::string_view path, std::string_view data);

// ---- TLS trust ----
// True when TLS peers are checked against the operating system's certificate
// store (Windows: curl's CURLSSLOPT_NATIVE_CA) instead of OpenSSL's default
// certificate files and folders.
bool usesSystemCertificateStore();
// The trusted root certificates of the system store, DER-encoded, for an
// OpenSSL context; empty where OpenSSL's default verify paths serve (POSIX).
Result<std::vector<std::string>> systemRootCertificates();

// ---- console ----
// Windows only: when started by double-click from Explorer, explains that this
// is a console program, waits five seconds and exits with status 1.
void exitIfStartedFromDesktop();

// ---- stop requests ----
// Turns the requests to stop this process into one stop request: on POSIX
// SIGINT and SIGTERM; on Windows Ctrl+C, Ctrl+Break and the console being
// closed. While one lives, the first such request stops `token()`; a second
// one ends the process at once, as the request would have ended it without
// us. Stop callbacks run on the thread that watches for the requests, never
// in a signal handler: on POSIX a thread of the handler's own, which is
// started only while no StopRequestWatch watches; on Windows the system's
// thread of the console's handler. One at a time in a process.
class StopSignals {
 public:
  StopSignals();
  // Puts the previous handling back.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  std::stop_token token() const;
  // What asked for the stop: SIGINT for Ctrl+C, SIGTERM for a termination
  // request (Windows: Ctrl+Break and the console's closing); 0 before.
  int signal() const;
  // Ends the process as the request would have ended it without us: by the
  // same signal on POSIX, with the status of an interrupted console
  // program on Windows.
  [[noreturn]] void endProcess() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Lets a loop that runs anyway watch for the requests of the StopSignals
// living now, so that it needs no thread of its own: while a watch lives,
// that thread is ended; when it goes, the thread starts again (a request
// that came in between is not lost). One watch at a time; a second one, one
// made while no StopSignals lives, and any on Windows, where the system's
// thread raises the stop, have nothing to watch.
class StopRequestWatch {
 public:
  StopRequestWatch();
  // Only once the loop no longer waits on descriptor().
  ~StopRequestWatch();
  StopRequestWatch(const StopRequestWatch&) = delete;
  StopRequestWatch& operator=(const StopRequestWatch&) = delete;

  // What the loop waits on until it is readable: a non-blocking descriptor,
  // owned by this (never closed by the loop); -1: nothing to watch.
  int descriptor() const;
  // When descriptor() is readable, on the loop's thread: raises the stop if
  // a request came. False once there is nothing more to watch (the stop was
  // raised, or the StopSignals went): the loop stops waiting.
  bool take();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- console input (login) ----
// Reads a password from the console that is standard input, without echo.
// The console's mode is switched to echo off and line editing off, with the
// interrupt key still working, and restored on every way out, an interrupt
// included. Bytes: backspace (also DEL, the usual Backspace key of a POSIX
// terminal) removes the last byte, Enter (carriage return) ends the
// password, a line feed is ignored, every other byte is kept; the end of
// input ends the password when at least one byte was read and is the error
// "EOF" otherwise. Fails when standard input is not a console (on POSIX
// "inappropriate ioctl for device").
Result<std::string> readPassword();

// ---- host information (system info) ----
// Account name of the user running the process (on Windows "DOMAIN\\user");
// empty when it cannot be looked up.
std::string userName();
// Logical processors the process may use, counted once at program start.
int logicalProcessorCount();
// Lets the calling thread run only when the others leave a processor free
// (a background writer, say); never raised again.
void lowerThreadPriority();
// One unicast address of a network interface: 4 bytes (IPv4) or 16 (IPv6).
struct InterfaceAddress {
  std::vector<std::uint8_t> bytes;
};
// The unicast addresses of all interfaces, in the order the system lists them.
Result<std::vector<InterfaceAddress>> interfaceAddresses();

// ---- sockets ----
// A native socket: a file descriptor here, a SOCKET on Windows.
using SocketHandle = std::uintptr_t;
// Makes the socket report itself readable only once `bytes` are waiting
// (or the peer has closed), so that a large message is read in a few large
// pieces instead of one per arriving packet. False where the system cannot
// (Windows), and then nothing changed.
bool setReceiveLowWater(SocketHandle socket, std::size_t bytes);

// ---- standard streams (service logging) ----
// A native file handle: a file descriptor here, a HANDLE on Windows.
using FileHandle = std::intptr_t;
inline constexpr FileHandle invalidFileHandle = -1;

// Opens for writing at the end, creating the file with `mode` when missing.
Result<FileHandle> openAppendFile(std::string_view path, unsigned mode);
// Opens for writing, creating the file with `mode` or emptying an existing one.
Result<FileHandle> openTruncatedFile(std::string_view path, unsigned mode);
// Size of the open file; `path` only names it in errors.
Result<std::int64_t> fileSizeOf(FileHandle h, std::string_view path);
// Writes all of `data`; `written` tells how much got through, also on failure.
Result<void> writeHandle(FileHandle h, std::string_view data, std::string_view path, std::size_t& written);
// Reads what is available, at most `size` bytes; 0 means end of input.
Result<std::size_t> readHandle(FileHandle h, char* buf, std::size_t size);
Result<void> closeHandle(FileHandle h, std::string_view path);
// Renames a file, replacing an existing file at `to`.
Result<void> renamePath(std::string_view from, std::string_view to);

// An anonymous pipe; neither end is inherited by child processes.
struct PipeEnds {
  FileHandle readEnd = invalidFileHandle;
  FileHandle writeEnd = invalidFileHandle;
};
Result<PipeEnds> makePipe();

enum class StdStream { Output, Error };
// Makes `h` the process's standard output or error underneath every stream
// object, so output from libraries lands there too. Takes over `h`.
Result<void> replaceStdStream(StdStream which, FileHandle h);
// Points the standard output or error at the null device.
Result<void> discardStdStream(StdStream which);
// Writes `data` whole to the current standard output or error with as few
// writes as the system allows (one, for a pipe or a file), bypassing stdio.
Result<void> writeStdStream(StdStream which, std::string_view data);
// Whether the standard output or error is a terminal (a console on Windows).
bool isTerminal(StdStream which);
// Whether standard input is a terminal, where a person can answer a question.
bool inputIsTerminal();
// One line of standard input without its line end; nothing at its end.
std::optional<std::string> readInputLine();

// ---- child processes and other processes (background service) ----
struct ToolOutput {
  int exitCode = -1;   // -1 when the program ended by a signal or was ended
  std::string output;  // standard output and error together
  bool timedOut = false;  // ended by us after the time limit
};
// How long a tool may run before it is ended.
inline constexpr std::chrono::milliseconds toolTimeLimit{std::chrono::seconds(60)};
// Starts `program`, found through the search path (with the executable
// suffix on Windows), each of `args` passed as one argument (no shell), with
// no input; waits for it and collects its output. The call ends with the
// tool's process, even when a process it left behind still holds the output
// pipe (what such a process writes afterwards is not read). A tool still
// running after `limit` is ended and reported with `timedOut`. Fails only
// when the program cannot be started.
Result<ToolOutput> runTool(std::string_view program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit = toolTimeLimit);
// The process ID of a running process other than this one whose program file
// is `exePath`; 0 when none.
int findProcessByExecutable(std::string_view exePath);
// Whether a process with this ID is running (one of another user's counts).
bool processRunning(int pid);

}  // namespace zv::platform
