// `zendrova login` as a person runs it: at a terminal (a pseudo-terminal),
// against the test relay, with HOME and LOCALAPPDATA in temporary folders.

#include <signal.h>
#include <termios.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/platform/platform.h"
#include "api/config.h"
#include "api/server_url.h"
#include "support/program_paths.h"
#include "support/pty_session.h"
#include "support/run_binary.h"
#include "support/test_relay.h"

namespace zv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets its own home folder and relay, since googletest builds a new fixture object per
// test. Most tests call loginAt() for the options, open a PtySession, use typeEmail() to reach the
// password prompt, then type and wait for the exit.
class LoginCommandTest : public ::testing::Test {
 protected:
  std::string credentialsPath() const { return home_.home.path() + "/.config/zv/credentials.json"; }

  // An empty server leaves out --server, so the command has to choose one itself. Standard error
  // is kept apart by default, which lets tests compare output() and errorOutput() separately.
  PtyOptions loginAt(const std::string& server, bool separateStderr = true) const {
    PtyOptions o;
    o.args = {"login"};
    if (!server.empty()) {
      o.args.push_back("--server");
      o.args.push_back(server);
    }
    o.env = home_.env();
    o.separateStderr = separateStderr;
    return o;
  }

  // Runs the dialogue up to the password prompt, with echo off.
  void typeEmail(PtySession& pty, const std::string& email) {
    // The ASSERT macros return without a value, so a helper that uses them has to return void.
    ASSERT_TRUE(pty.waitFor("  Email: ")) << pty.output();
    // Enter on a terminal sends a carriage return, not a line feed.
    pty.write(email + "\r");
    ASSERT_TRUE(pty.waitFor("  Password: ")) << pty.output();
    // The prompt can appear before echo is off. Typing the password earlier could let the terminal
    // show it.
    ASSERT_TRUE(pty.waitForEcho(false)) << pty.output();
  }

  IsolatedHome home_;
  TestRelay relay_;
};

// Covers a full login over an older credentials file: terminal mode during and after the prompt,
// exact console text, request body, and the file that replaces the old one.
TEST_F(LoginCommandTest, LogsInAtTheTerminalWithoutEchoingThePassword) {
  // An earlier login elsewhere, whose daemon identity is kept.
  writeWholeFile(credentialsPath(),
                 R"({"access_token":"old","refresh_token":"old","expires_at":"","tenant_id":"x",)"
                 R"("server_url":"https://old.example","daemon_id":"dmn_prev"})");
  std::filesystem::permissions(credentialsPath(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  PtySession pty(loginAt(relay_.url()));
  // The terminal turns each line feed the program prints into \r\n, so the expected text has both.
  ASSERT_TRUE(pty.waitFor("Logging in to " + relay_.url() + "\r\n\r\n  Email: ")) << pty.output();
  // The blanks around the address are echoed by the terminal, but must be gone from the request
  // body checked below.
  pty.write("  dev@example.com \r");
  ASSERT_TRUE(pty.waitFor("  Password: ")) << pty.output();
  ASSERT_TRUE(pty.waitForEcho(false));
  // Line mode is off while the password is read, so the program itself has to handle backspace and
  // the end of the line. ISIG stays on, so Ctrl-C still raises a signal.
  EXPECT_EQ(pty.mode().c_lflag & ICANON, 0u);
  EXPECT_NE(pty.mode().c_lflag & ISIG, 0u);
  pty.write("correct horse\r");
  PtyExit done = pty.wait();
  ASSERT_TRUE(done.finished);
  EXPECT_EQ(done.exitCode, 0) << pty.output() << pty.errorOutput();

  EXPECT_EQ(pty.output(), "Logging in to " + relay_.url() +
                              "\r\n\r\n  Email:   dev@example.com \r\n  Password: \r\n\r\n  Login successful!\r\n"
                              "  Credentials saved to " +
                              credentialsPath() + "\r\n");
  EXPECT_THAT(pty.output(), Not(HasSubstr("horse")));
  EXPECT_EQ(pty.errorOutput(), "");
  // The settings belong to the terminal and outlive the process, so they can still be checked
  // after the exit.
  EXPECT_TRUE(pty.echoOn());
  EXPECT_NE(pty.mode().c_lflag & ICANON, 0u);

  auto sent = relay_.requestsTo("POST", "/v1/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"dev@example.com","password":"correct horse"})");

  auto tokens = relay_.currentTokens();
  // The whole file is compared, down to key order, indentation and the missing final newline.
  // Tokens, tenant and server are new; only daemon_id comes from the earlier login.
  EXPECT_EQ(readWholeFile(credentialsPath()),
            "{\n  \"access_token\": \"" + tokens.accessToken + "\",\n  \"refresh_token\": \"" + tokens.refreshToken +
                "\",\n  \"expires_at\": \"" + tokens.expiresAt +
                "\",\n  \"tenant_id\": \"ten_7f3a\",\n  \"server_url\": \"" + relay_.url() +
                "\",\n  \"daemon_id\": \"dmn_prev\"\n}");
  EXPECT_EQ(fileMode(credentialsPath()), 0600u);
}

// Here neither the folder nor the file is written beforehand, so their modes are those the command
// chooses: 0700 and 0600.
TEST_F(LoginCommandTest, ANewCredentialsFileIsPrivate) {
  PtySession pty(loginAt(relay_.url()));
  typeEmail(pty, "dev@example.com");
  pty.write("correct horse\r");
  ASSERT_EQ(pty.wait().exitCode, 0) << pty.output() << pty.errorOutput();
  EXPECT_EQ(fileMode(credentialsPath()), 0600u);
  EXPECT_EQ(fileMode(home_.home.path() + "/.config/zv"), 0700u);
  // With no earlier identity the key is left out altogether, not written as an empty string.
  EXPECT_THAT(readWholeFile(credentialsPath()), Not(HasSubstr("daemon_id")));
}

// The typed bytes work out like this: DEL turns "horsx" into "hors", z is added and ^H removes it,
// then e gives "horse". The outer blanks and the line feed are trimmed, while the blank between
// the words stays.
TEST_F(LoginCommandTest, APasswordIsTrimmedAndBackspaceRemovesAByte) {
  PtySession pty(loginAt(relay_.url()));
  typeEmail(pty, "dev@example.com");
  // Blanks around it, a wrong letter taken back (DEL and ^H), a line feed.
  pty.write("  correct horsx\x7fz\be\n  \r");
  ASSERT_EQ(pty.wait().exitCode, 0) << pty.output() << pty.errorOutput();
  EXPECT_EQ(relay_.requestsTo("POST", "/v1/auth/login").at(0).body,
            R"({"email":"dev@example.com","password":"correct horse"})");
}

TEST_F(LoginCommandTest, AWrongPassword) {
  PtySession pty(loginAt(relay_.url()));
  typeEmail(pty, "dev@example.com");
  pty.write("wrong\r");
  PtyExit done = pty.wait();
  EXPECT_EQ(done.exitCode, 1);
  EXPECT_THAT(pty.errorOutput(), HasSubstr("invalid email or password\n"));
  EXPECT_THAT(pty.output(), Not(HasSubstr("Login successful")));
  // A refused login must leave no credentials file behind.
  EXPECT_FALSE(platform::fileExists(credentialsPath()));
}

TEST_F(LoginCommandTest, ABlankEmailStopsBeforeThePasswordPrompt) {
  PtySession pty(loginAt(relay_.url()));
  ASSERT_TRUE(pty.waitFor("  Email: "));
  // A space and a tab count as no address, since the input is trimmed before the check.
  pty.write(" \t \r");
  PtyExit done = pty.wait();
  EXPECT_EQ(done.exitCode, 1);
  EXPECT_THAT(pty.errorOutput(), HasSubstr("email is required\n"));
  EXPECT_THAT(pty.output(), Not(HasSubstr("Password")));
  // The address is checked locally, so nothing is sent to the relay.
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(LoginCommandTest, AnEmptyPasswordIsRefused) {
  PtySession pty(loginAt(relay_.url()));
  typeEmail(pty, "dev@example.com");
  // Types one letter and deletes it, so the password is empty although keys were pressed.
  pty.write("x\x7f\r");
  PtyExit done = pty.wait();
  EXPECT_EQ(done.exitCode, 1);
  EXPECT_THAT(pty.errorOutput(), HasSubstr("password is required\n"));
  // The line break after the prompt is printed on failure too, so the error starts on a line of
  // its own.
  EXPECT_THAT(pty.output(), HasSubstr("  Password: \r\n"));
  EXPECT_TRUE(relay_.requests().empty());
  EXPECT_TRUE(pty.echoOn());
}

TEST_F(LoginCommandTest, AnInterruptRestoresTheTerminal) {
  PtySession pty(loginAt(relay_.url()));
  typeEmail(pty, "dev@example.com");
  // Part of a password is already typed, so the interrupt arrives in the middle of the read.
  pty.write("secr");
  pty.write("\x03");  // Ctrl-C
  PtyExit done = pty.wait();
  ASSERT_TRUE(done.finished);
  // The process must end by the signal itself, not with an ordinary exit code, so that a calling
  // shell can see the interrupt.
  EXPECT_EQ(done.signal, SIGINT);
  EXPECT_TRUE(pty.echoOn());
  EXPECT_NE(pty.mode().c_lflag & ICANON, 0u);
  // ICRNL turns Enter into a line feed. If it stayed off, later programs reading whole lines would
  // not see Enter as the end of one.
  EXPECT_NE(pty.mode().c_iflag & ICRNL, 0u);
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(LoginCommandTest, ASuspendKeyLeavesTheReadWorking) {
  PtySession pty(loginAt(relay_.url()));
  typeEmail(pty, "dev@example.com");
  // Ctrl-Z: the mode is put back while stopped, and quiet again after.
  // (The terminal drops input typed before it that was not read yet.)
  pty.write("\x1a");
  // Echo is already off before the key is pressed. Without this pause the check below could pass
  // on that old state, before the stop has happened.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(pty.waitForEcho(false));
  // The password is typed only after the program is reading again, because input waiting at the
  // time of Ctrl-Z is dropped.
  pty.write("correct horse\r");
  PtyExit done = pty.wait();
  EXPECT_EQ(done.exitCode, 0) << pty.output() << pty.errorOutput();
  EXPECT_THAT(pty.output(), Not(HasSubstr("horse")));
  EXPECT_EQ(relay_.requestsTo("POST", "/v1/auth/login").at(0).body,
            R"({"email":"dev@example.com","password":"correct horse"})");
}

TEST_F(LoginCommandTest, ATerminationSignalRestoresTheTerminal) {
  PtySession pty(loginAt(relay_.url()));
  typeEmail(pty, "dev@example.com");
  // This signal is sent to the process directly and not through a key, so restoring the terminal
  // can't depend on keyboard input.
  pty.sendSignal(SIGTERM);
  PtyExit done = pty.wait();
  EXPECT_EQ(done.signal, SIGTERM);
  EXPECT_TRUE(pty.echoOn());
}

// The password must come from a terminal. The e-mail line is still read from redirected input, and
// the command fails at the second prompt.
TEST_F(LoginCommandTest, PasswordFromAFileCannotBeRead) {
  writeWholeFile(home_.home.file("input.txt"), "dev@example.com\ncorrect horse\n");
  RunOptions o;
  o.program = "/bin/sh";
  // The shell only sets up the redirection. The values after the script become $0, $1 and $2,
  // which avoids quoting them, and exec replaces the shell, so the exit code is the command's own.
  o.args = {"-c", "exec \"$0\" login --server \"$1\" < \"$2\"", ZV_BINARY, relay_.url(), home_.home.file("input.txt")};
  o.env = home_.env();
  RunResult r = runProgram(o);
  EXPECT_EQ(r.exitCode, 1);
  // No terminal echoes the address or its line break here, so both prompts stand on one line, and
  // line feeds stay plain.
  EXPECT_EQ(r.out, "Logging in to " + relay_.url() + "\n\n  Email:   Password: \n");
  EXPECT_THAT(r.err, HasSubstr("read password: inappropriate ioctl for device\n"));
  EXPECT_TRUE(relay_.requests().empty());
  EXPECT_FALSE(platform::fileExists(credentialsPath()));

  // From a pipe too.
  r = home_.run({"login", "--server", relay_.url()}, "dev@example.com\ncorrect horse\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("read password: inappropriate ioctl for device\n"));
}

TEST_F(LoginCommandTest, InputEndingBeforeTheEmailLine) {
  // The address has no line feed after it. Input that ends inside the line is an error, even
  // though an address was there.
  RunResult r = home_.run({"login", "--server", relay_.url()}, "dev@example.com");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("read email: EOF\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Password")));
}

TEST_F(LoginCommandTest, WithoutAFlagTheStoredOrDefaultServerIsShown) {
  // Nothing stored: the default URL (a blank e-mail stops before any request).
  RunResult r = home_.run({"login"}, "\n");
  EXPECT_EQ(r.exitCode, 1);
  // The server line is printed before the e-mail is read, so the chosen URL can be checked without
  // contacting it.
  EXPECT_EQ(r.out, "Logging in to " + api::DefaultServerURL + "\n\n  Email: ");
  EXPECT_THAT(r.err, HasSubstr("email is required\n"));

  {
    // The first login stores the relay's URL. Its session is closed at the end of the block,
    // before the second one opens.
    PtySession pty(loginAt(relay_.url()));
    typeEmail(pty, "dev@example.com");
    pty.write("correct horse\r");
    ASSERT_EQ(pty.wait().exitCode, 0) << pty.output() << pty.errorOutput();
  }
  // A second login without the flag goes to the stored server.
  PtySession again(loginAt(""));
  typeEmail(again, "dev@example.com");
  again.write("correct horse\r");
  ASSERT_EQ(again.wait().exitCode, 0) << again.output() << again.errorOutput();
  EXPECT_THAT(again.output(), HasSubstr("Logging in to " + relay_.url() + "\r\n"));
  // Two requests at the same relay show that the second login really went there and did not merely
  // print its address.
  EXPECT_EQ(relay_.requestsTo("POST", "/v1/auth/login").size(), 2u);
}

TEST_F(LoginCommandTest, AnUnreachableServer) {
  TestRelay gone;
  std::string url = gone.url();
  // This second relay drops the connection on each login request, so the client gets no HTTP
  // answer at all.
  gone.scriptAlways("POST", "/v1/auth/login", Answer::dropConnection());
  PtySession pty(loginAt(url));
  typeEmail(pty, "dev@example.com");
  pty.write("correct horse\r");
  PtyExit done = pty.wait();
  EXPECT_EQ(done.exitCode, 1);
  // Only the start of the message is fixed. The cause after the last colon is left open.
  EXPECT_THAT(pty.errorOutput(),
              HasSubstr("login request failed: request failed: Post \"" + url + "/v1/auth/login\": "));
  // A failed request, like a refused password, must not create the file.
  EXPECT_FALSE(platform::fileExists(credentialsPath()));
}

}  // namespace
}  // namespace zv::test
