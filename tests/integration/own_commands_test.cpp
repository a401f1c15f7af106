// zendrova's own commands (history, replay) as a user meets them through
// pipes and files: private exports that never follow a link, replays that
// check what they are given before anything is sent or recorded, one-line
// errors, no colour in a pipe, and NO_COLOR honoured by listen's lines too.
#include <filesystem>
#include <thread>

#include "integration/tunnel_fixture.h"
#include "support/history_seed.h"

namespace zv::test {
namespace {

using nlohmann::json;

std::string localURL(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Counts through the real `history list`, with -n 1000 as the ceiling: a longer history would be
// counted short. The last argument of parse turns exceptions off, so output that is not JSON
// becomes a discarded value, which is no array, and counts as 0 rows.
std::size_t historyRows(const IsolatedHome& home) {
  auto r = home.run({"history", "list", "--json", "-n", "1000"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto rows = json::parse(r.out, nullptr, false);
  return rows.is_array() ? rows.size() : 0;
}

// Counts line breaks, not lines: text without a final break gives one less. A single finished
// error line gives 1, and usage text after it would give more.
std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(OwnCommandsExport, HarIsPrivateGoesToStandardOutputAndNeverThroughALink) {
  IsolatedHome home;
  // api_key=k1 is what the exports below differ in: --reveal writes k1, and without that flag the
  // address shows [redacted].
  seedHistory(home, seedRecord("dlv_har00001", "http://127.0.0.1:9", "/get?x=1&api_key=k1", "{}",
                               {{"Authorization", "Bearer s3cret"}}));
  TempDir files;

  // Over an existing 0644 file, with the secrets revealed: the file is 0600 afterwards.
  const std::string open = files.file("open.har");
  writeWholeFile(open, "old");
  // Others may read a 0644 file. An export that only emptied and refilled it would keep that mode
  // and leave the revealed secrets readable.
  std::filesystem::permissions(open, std::filesystem::perms(0644));
  auto r = home.run({"history", "export", "--har", open, "--reveal"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto doc = json::parse(readWholeFile(open));
  // The recorded path is split at "&" and "=" into pairs in their original order, so
  // x=1&api_key=k1 gives two entries.
  EXPECT_EQ(doc["log"]["entries"][0]["request"]["queryString"],
            json::parse(R"([{"name":"x","value":"1"},{"name":"api_key","value":"k1"}])"));
  EXPECT_EQ(doc["log"]["entries"][0]["response"]["statusText"], "OK");
  if (hasPermissionBits()) {
    EXPECT_EQ(fileMode(open), 0600u);
  }

  // "-" is standard output, and no file of that name appears.
  const bool dashBefore = std::filesystem::exists("-");
  auto out = home.run({"history", "export", "--har", "-"});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  auto streamed = json::parse(out.out, nullptr, false);
  ASSERT_TRUE(streamed.is_object()) << out.out;
  EXPECT_EQ(streamed["log"]["entries"][0]["request"]["url"], "http://127.0.0.1:9/get?x=1&api_key=[redacted]");
  // Compared with the state before the run, because a file named "-" could already lie in the
  // working directory.
  EXPECT_EQ(std::filesystem::exists("-"), dashBefore);

#ifndef _WIN32
  // A link put where the export goes: refused, the file it points to untouched.
  const std::string victim = files.file("victim.txt");
  writeWholeFile(victim, "keep me");
  const std::string link = files.file("link.har");
  std::filesystem::create_symlink(victim, link);
  auto linked = home.run({"history", "export", "--har", link, "--reveal"});
  EXPECT_EQ(linked.exitCode, 1);
  EXPECT_EQ(linked.err, "Error: " + link + " is a symbolic link; not writing through it\n");
  EXPECT_EQ(readWholeFile(victim), "keep me");
  // The untouched target is not enough: an export that put a new file in the link's place would
  // also leave the target alone. The link itself must survive.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
#endif
}

TEST(OwnCommandsReplay, ACutBodyIsSentOnlyWhenReplacedOrForced) {
  IsolatedHome home;
  LocalTarget local;
  // 1536 * 1024 is 1572864 bytes, which is 524288 more than the 1048576 the history keeps of a
  // body, so this record is stored cut together with its full size.
  const std::string whole(1536 * 1024, 'x');
  seedHistory(home, seedRecord("dlv_cut00001", localURL(local.port()), "/big", whole));
  TempDir files;
  const std::string bodyFile = files.file("body.txt");
  writeWholeFile(bodyFile, "the whole body");

  auto refused = home.run({"replay", "dlv_cut00001"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: row 1's body was stored cut (1048576 of 1572864 bytes)")) << refused.err;
  // One line means no usage text: the command was well formed, and the stored record is the reason
  // for the refusal.
  EXPECT_EQ(lineCount(refused.err), 1u) << refused.err;
  EXPECT_EQ(local.requestCount(), 0u);
  EXPECT_EQ(historyRows(home), 1u);

  // A body from a file takes the place of the cut one, so this run needs no --force.
  auto replaced = home.run({"replay", "dlv_cut00001", "--body-file", bodyFile});
  ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
  auto forced = home.run({"replay", "dlv_cut00001", "--force"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  // Both entries are read by index next, so any other count has to end the test here.
  ASSERT_EQ(local.requestCount(), 2u);
  EXPECT_EQ(local.requests()[0].body, "the whole body");
  // --force sends the stored part as it is: the first 1048576 bytes, not the 1572864 that were
  // received.
  EXPECT_EQ(local.requests()[1].body.size(), 1048576u);
}

TEST(OwnCommandsReplay, InputsAreCheckedBeforeAnythingIsSentOrRecorded) {
  IsolatedHome home;
  // Two servers, so that a request redirected by --to can be told from one that went to the
  // recorded address.
  LocalTarget recorded, other;
  seedHistory(home, seedRecord("dlv_chk00001", localURL(recorded.port()), "/x", "1"));
  // One replay of the same record with extra arguments. The trace below reads flags[0] and
  // flags[1], so each case needs at least two.
  struct Case {
    std::vector<std::string> flags;
    std::string error;  // after "Error: "; empty: sent
    // True where --to must take the request to the other server.
    bool toOther;
  };
  // Two of these cases are sent: the first to the other server and the last to the recorded one.
  // The checks in and after the loop expect one request at each server, so a further successful
  // case means changing those counts.
  const std::vector<Case> cases = {
      {{"--to", "127.0.0.1:" + std::to_string(other.port())}, "", true},  // host:port, as the rules file takes it
      {{"--to", "ftp://127.0.0.1:21"}, "invalid --to \"ftp://127.0.0.1:21\"", false},
      {{"--path", "nopath"}, "invalid --path \"nopath\": it must begin with \"/\"", false},
      {{"--path", "/a b"}, "invalid --path \"/a b\"", false},
      {{"-X", "BAD METHOD"}, "invalid -X \"BAD METHOD\": not an HTTP method", false},
      {{"-X", "GET\r\nX: y"}, "invalid -X", false},
      {{"-H", "X-Bad\r\nInjected: 1"}, "invalid header", false},
      {{"-X", "PATCH", "--path", "/v2"}, "", false},
  };
  // A sent replay adds a row of its own and a refused one does not, so the expected count is
  // carried through the loop: 1 at the start, 2 after the first case, 3 after the last.
  std::size_t rows = historyRows(home);
  for (const auto& c : cases) {
    std::vector<std::string> args = {"replay", "dlv_chk00001"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The sum over both servers, so that a refused replay would be noticed whichever one it
    // reached.
    const std::size_t sentBefore = recorded.requestCount() + other.requestCount();
    SCOPED_TRACE(c.flags[0] + " " + c.flags[1]);
    auto r = home.run(args);
    if (c.error.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(recorded.requestCount() + other.requestCount(), sentBefore + 1);
      if (c.toOther) {
        EXPECT_EQ(other.requestCount(), 1u);
      }
      EXPECT_EQ(historyRows(home), ++rows);
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(r.err.starts_with("Error: " + c.error)) << r.err;
      // A bad flag value is a mistake on the command line, so the usage text must follow the
      // error; a record that cannot be sent gets the error line alone.
      EXPECT_NE(r.err.find("Usage:\n  zendrova replay ID [flags]"), std::string::npos) << r.err;
      EXPECT_EQ(recorded.requestCount() + other.requestCount(), sentBefore);
      EXPECT_EQ(historyRows(home), rows) << "a usage mistake records nothing";
    }
  }
  ASSERT_EQ(recorded.requestCount(), 1u);
  EXPECT_EQ(recorded.requests()[0].method, "PATCH");
  EXPECT_EQ(recorded.requests()[0].path, "/v2");
}

TEST(OwnCommandsReplay, ARecordThatCannotBeSentAsRecordedIsRefusedWithTheReason) {
  IsolatedHome home;
  LocalTarget local;
  struct Case {
    history::Record record;
    std::string error;
  };
  auto badHeader = seedRecord("dlv_bad00001", localURL(local.port()), "/x", "1", {{"X-Evil", "a\r\nInjected: 1"}});
  auto badMethod = seedRecord("dlv_bad00002", localURL(local.port()), "/x", "1");
  // Sent as stored, this line break would end the request line and start a header of its own. The
  // expected error shows it escaped, which also keeps the message on one line.
  badMethod.method = "GET / HTTP/1.1\r\nX: y";
  // \x1b is the escape character that begins terminal control sequences. The expected error spells
  // it out as text, so printing the message does not act on the terminal.
  auto badPath = seedRecord("dlv_bad00003", localURL(local.port()), "/x\x1b[2J", "1");
  auto marked = seedRecord("dlv_bad00004", localURL(local.port()), "/x", "1");
  // The method, path and headers of this record are left as seeded; the stored note alone makes
  // the replay refuse, and its text becomes the reason shown.
  marked.notSendable = "invalid header field value for \"X-Note\"";
  const std::vector<Case> cases = {
      {badHeader, "Error: row 1 cannot be sent: the value of header X-Evil holds a line break or NUL; nothing was sent\n"},
      {badMethod, "Error: row 2 cannot be sent: the method \"GET / HTTP/1.1\\r\\nX: y\" is not a valid HTTP method; "
                  "nothing was sent\n"},
      {badPath, "Error: row 3 cannot be sent: the path \"/x\\x1b[2J\" holds blanks or control characters; nothing was "
                "sent\n"},
      {marked, "Error: row 4 cannot be sent as recorded: invalid header field value for \"X-Note\"; nothing was sent "
               "(use --edit to change it)\n"},
  };
  // Seeded in the order of the list, because the expected errors name the records as rows 1 to 4.
  for (const auto& c : cases) seedHistory(home, c.record);
  for (const auto& c : cases) {
    auto r = home.run({"replay", c.record.deliveryID});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_EQ(local.requestCount(), 0u);
  // The seeded rows are still the only ones: a refused replay is not recorded.
  EXPECT_EQ(historyRows(home), cases.size());
}

TEST(OwnCommandsReplay, SaysWhereItWentAndAnEventIDStaysTheOriginals) {
  IsolatedHome home;
  LocalTarget local([](const RecordedRequest& req) {
    LocalAnswer a;
    a.status = req.path == "/missing" ? 404 : 200;
    a.body = "done";
    return a;
  });
  auto record = seedRecord("dlv_evt00001", localURL(local.port()), "/x?token=t1", "1");
  record.eventID = "evt_abcdef0123";
  const std::int64_t row = seedHistory(home, record);
  // Run twice because the first round puts a replay into the history. In the second round the
  // event ID must still lead to the seeded row, not to that newer one; replay_of shows which was
  // taken.
  for (int i = 0; i < 2; ++i) {
    auto r = home.run({"replay", "evt_abcdef0123"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The duration in the brackets changes from run to run, so the line is checked in two pieces:
    // up to the bracket, and the " ms)" that ends it.
    const std::string line = "POST " + localURL(local.port()) + "/x?token=[redacted] -> 200 OK (";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" ms)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  }
  auto list = json::parse(home.run({"history", "list", "--json"}).out);
  // The two replays and the seeded row. The list has the newest first, so entries 0 and 1 are the
  // replays.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["replay_of"], row);
  EXPECT_EQ(list[1]["replay_of"], row);

  // A replay with no answer: one message, on standard error only.
  std::optional<LocalTarget> gone(std::in_place);
  const std::string closed = localURL(gone->port());
  // The port was read while the server was running; destroying the server now leaves an address on
  // which it no longer answers.
  gone.reset();
  seedHistory(home, seedRecord("dlv_gone0001", closed, "/down", "1"));
  auto down = home.run({"replay", "dlv_gone0001"});
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_TRUE(down.err.starts_with("Error: replay failed: POST " + closed + "/down: ")) << down.err;
  EXPECT_EQ(lineCount(down.err), 1u) << down.err;
}

TEST(OwnCommandsErrors, OneLineForAFailureAndNoColourInAPipe) {
  IsolatedHome home;
  LocalTarget local([](const RecordedRequest&) { return LocalAnswer{503, {}, "busy", {}}; });
  seedHistory(home, seedRecord("dlv_pipe0001", localURL(local.port()), "/p", "1"));
  struct Case {
    std::vector<std::string> args;
    std::string err;  // exactly
  };
  const std::vector<Case> cases = {
      {{"history", "show", "dlv_nothere"}, "Error: no delivery dlv_nothere in the history\n"},
      {{"replay", "dlv_nothere"}, "Error: no delivery dlv_nothere in the history\n"},
      {{"replay", "dlv_pipe0001"}, "Error: replay answered with status 503\n"},
  };
  for (const auto& c : cases) {
    auto r = home.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }
  // The first list spells out its type because the loop deduces the element type from it; bare
  // braces alone could not be deduced.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"history", "list"},
                                              {"history", "show", "1"}, {"replay", "1"}}) {
    RunOptions o;
    o.args = args;
    o.env = home.env();
    // Takes the variable out of the child's environment, so the missing colour must come from the
    // pipe and not from a NO_COLOR set where the tests run.
    o.env["NO_COLOR"] = std::nullopt;
    auto r = runProgram(o);
    // Empty output would pass the colour check without showing anything. This also means that the
    // replay answered with 503 still prints to standard output.
    EXPECT_NE(r.out, "") << args[1];
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  }
}

TEST(OwnCommandsHistory, ClearTakesYesAnAgeAndAnEndpoint) {
  IsolatedHome home;
  auto old = seedRecord("dlv_old00001", "http://127.0.0.1:9", "/a", "1");
  // Three days in milliseconds, 259200000, which puts this row well past the limit of --before 1d.
  // The product is an int: from 25 days on it would no longer fit in 32 bits.
  old.receivedAtMs -= 3 * 86'400'000;
  seedHistory(home, old);
  auto other = seedRecord("dlv_oth00001", "http://127.0.0.1:9", "/b", "1");
  other.endpointName = "github";
  // --endpoint ep_gh must find this row by the start of its ID, in another letter case; the name
  // github does not contain that text.
  other.endpointID = "ep_GH12345";
  seedHistory(home, other);
  seedHistory(home, seedRecord("dlv_new00001", "http://127.0.0.1:9", "/c", "1"));

  // There is no terminal to ask at, so the command has to refuse instead of taking silence for a
  // yes.
  auto asked = home.run({"history", "clear"});
  EXPECT_EQ(asked.exitCode, 1);
  EXPECT_TRUE(asked.err.starts_with("Error: not deleting without a question: give --yes to confirm\n")) << asked.err;
  EXPECT_EQ(historyRows(home), 3u);

  // --yes is given, so the unreadable age is the only reason to refuse. The counts of the next two
  // deletions would not add up if this run had removed a row.
  auto badAge = home.run({"history", "clear", "--before", "soon", "--yes"});
  EXPECT_EQ(badAge.exitCode, 1);
  EXPECT_TRUE(badAge.err.starts_with("Error: invalid --before \"soon\"")) << badAge.err;

  auto byAge = home.run({"history", "clear", "--before", "1d", "--yes"});
  ASSERT_EQ(byAge.exitCode, 0) << byAge.err;
  EXPECT_EQ(byAge.out, "Deleted 1 delivery from the history.\n");
  auto byEndpoint = home.run({"history", "clear", "--endpoint", "ep_gh", "-y"});
  ASSERT_EQ(byEndpoint.exitCode, 0) << byEndpoint.err;
  EXPECT_EQ(byEndpoint.out, "Deleted 1 delivery from the history.\n");
  auto left = json::parse(home.run({"history", "list", "--json"}).out);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["delivery_id"], "dlv_new00001");
}

TEST(OwnCommandsHistory, ListFiltersByCodeMethodAndEndpoint) {
  IsolatedHome home;
  auto a = seedRecord("dlv_lst00001", "http://127.0.0.1:9", "/a", "1");
  a.status = 500;
  seedHistory(home, a);
  auto b = seedRecord("dlv_lst00002", "http://127.0.0.1:9", "/b", "1");
  b.status = 502;
  b.method = "PUT";
  b.endpointName = "GitHub";
  seedHistory(home, b);
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> ids;
  };
  // 5XX takes both 500 and 502, while put and github must match PUT and GitHub in spite of the
  // letter case.
  const std::vector<Case> cases = {
      {{"--status", "500"}, {"dlv_lst00001"}},
      {{"--status", "5XX"}, {"dlv_lst00002", "dlv_lst00001"}},
      {{"--method", "put"}, {"dlv_lst00002"}},
      {{"--endpoint", "github"}, {"dlv_lst00002"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"history", "list", "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = home.run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> ids;
    for (const auto& row : json::parse(r.out)) ids.push_back(row["delivery_id"]);
    // Compares the whole list, so the order counts as well: the newest row comes first.
    EXPECT_EQ(ids, c.ids) << c.flags[0] << " " << c.flags[1];
  }
  auto table = home.run({"history", "list"});
  EXPECT_NE(table.out.find("ENDPOINT"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("GitHub"), std::string::npos) << table.out;
}

TEST_F(TunnelTest, NoColourTakesTheColourOutOfListensLines) {
  storeLogin();
  auto child = listen({}, {{"NO_COLOR", "1"}});
  auto p = peer();
  ASSERT_TRUE(p);
  p->send(deliverMessage("dlv_nc1", "POST", "/plain", "").dump());
  // [delivered] is the later of the two lines, so once it is there the [received] line can be
  // checked in the same copy of the output.
  ASSERT_TRUE(child->waitForOut("[delivered]", 10s)) << child->out();
  const std::string out = child->out();
  // The event ID follows from the delivery ID given above: dlv_nc1 becomes evt_dlv_nc1.
  EXPECT_NE(out.find("[received] POST /plain (event=evt_dlv_nc1)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[delivered] POST /plain -> 200 ("), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

}  // namespace
}  // namespace zv::test
