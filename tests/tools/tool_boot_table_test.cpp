// The boot table through the installed generator: what it writes for each kind of line, what
// it says of wrong lines, and that the command lines it writes mount and unmount the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tool_process.h"

namespace {

namespace fs = std::filesystem;

// Runs the installed generator on small boot tables and compares its error text and the whole set
// of files and links it writes with what each table calls for. Generate writes the table, runs the
// program and collects the output through Written; Expand puts the real paths into the expected
// texts of kTables. The last test takes the command lines out of the generated drop-ins with
// StartCommand and ExecWords and runs them against a host. The programs and units under test are
// found below VELDRA_TEST_PREFIX, so they must be installed there first.
const std::string kPrefix = VELDRA_TEST_PREFIX;
// Constants of one file are initialized in the order they are written, so kPrefix has to stay
// above the three built from it.
const std::string kGenerator = kPrefix + "/lib/systemd/system-generators/veldra-tab-generator";
const std::string kUnits = kPrefix + "/lib/systemd/system";
const std::string kTool = kPrefix + "/bin/veldractl";

// Every file the generator wrote under dir: a link as "-> TARGET", a file as its text.
std::map<std::string, std::string> Written(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = entry.path().lexically_relative(dir).string();
        // Links are tested first because is_regular_file follows them: a link to an installed unit
        // would otherwise be recorded as that unit's text instead of its target.
        if (entry.is_symlink())
            files[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            files[name] = ReadText(entry.path().string());
    }
    return files;
}

// One run of the generator; files covers the first output directory only, not the early and late
// ones.
struct Generated {
    int exitCode;
    std::string err;
    std::map<std::string, std::string> files;
};

// Runs the generator as systemd does, on table (not written when null).
Generated Generate(const std::string& dir, const char* table)
{
    const std::string tab = dir + "/veldratab", out = dir + "/normal";
    // With a null table the file stays absent while VELDRA_TAB still names it.
    if (table)
        WriteFileBytes(tab, Bytes(table, table + std::strlen(table)));
    // Written needs the directory even when the generator writes nothing, as iterating over a
    // missing one throws.
    fs::create_directories(out);
    // The child inherits the variable; it is removed after the run so that programs started later
    // do not see this table.
    setenv("VELDRA_TAB", tab.c_str(), 1);
    // systemd passes a generator three directories in this order: normal, early and late priority.
    RunResult r = RunProgram(kGenerator, {out, dir + "/early", dir + "/late"});
    unsetenv("VELDRA_TAB");
    return {r.exitCode, r.err, Written(out)};
}

std::string DropIn(const std::string& tab, int line, const std::string& mountsFor, const std::string& exec)
{
    return "# Made by veldra-tab-generator from " + tab + ", line " + std::to_string(line) +
           ".\n[Unit]\nSourcePath=" + tab + "\n" + mountsFor + "\n[Service]\nExecStart=\nExecStart=" + exec + "\n";
}

struct TableCase {
    const char* name;
    const char* table;
    // Paths under the output directory; TAB, UNITS and TOOL in the text stand for the table,
    // the installed units' directory and the installed tool.
    std::map<std::string, std::string> files;
    // The exact standard error, empty when the table has no wrong line; a wrong line does not
    // change the exit code, which is 0 in each case.
    const char* err;
};

std::string Expand(std::string text, const std::string& tab)
{
    // The search resumes behind the inserted text, so a value that contains its own marker cannot
    // loop forever. Markers are replaced wherever they occur, even inside a word, so other text in
    // the table must avoid these capitals.
    for (auto [from, to] : {std::pair<std::string, std::string>{"TAB", tab}, {"UNITS", kUnits}, {"TOOL", kTool}})
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}

const TableCase kTables[] = {
    {"KeyFileReadOnlyServed",
     "# image letter key options\n/srv/a.img K /etc/veldra/a.key read-only,serve\n",
     {{"veldra-mount@K.service.d/veldratab.conf",
       DropIn("TAB", 2, "RequiresMountsFor=/srv\nRequiresMountsFor=/etc/veldra\n",
              "TOOL --no-start mount /srv/a.img K --read-only --key-file /etc/veldra/a.key")},
      {"veldra.target.requires/veldra-mount@K.service", "-> UNITS/veldra-mount@.service"},
      {"veldra.target.wants/veldra-serve@K.service", "-> UNITS/veldra-serve@.service"},
      {"remote-fs.target.wants/veldra.target", "-> UNITS/veldra.target"}},
     ""},
    {"DiscardsAllowed",
     "/srv/d.img D /etc/veldra/d.key discard,cache=none\n",
     {{"veldra-mount@D.service.d/veldratab.conf",
       DropIn("TAB", 1, "RequiresMountsFor=/srv\nRequiresMountsFor=/etc/veldra\n",
              "TOOL --no-start mount /srv/d.img D --allow-discards --cache none --key-file /etc/veldra/d.key")},
      {"veldra.target.requires/veldra-mount@D.service", "-> UNITS/veldra-mount@.service"},
      {"remote-fs.target.wants/veldra.target", "-> UNITS/veldra.target"}},
     ""},
    {"PromptAtBoot",
     "/srv/h.img h: - cache=none\n",
     {{"veldra-mount@H.service.d/veldratab.conf",
       DropIn("TAB", 1, "RequiresMountsFor=/srv\n",
              "/bin/sh -c \"systemd-ask-password --id=veldra:H \\\"Passphrase for $$1 (H:)\\\" | exec \\\"$$0\\\" "
              "--no-start mount \\\"$$1\\\" H --cache none --passphrase-file -\" TOOL /srv/h.img")},
      {"veldra.target.requires/veldra-mount@H.service", "-> UNITS/veldra-mount@.service"},
      {"remote-fs.target.wants/veldra.target", "-> UNITS/veldra.target"}},
     ""},
    {"PassphraseFileNofail",
     "  /img/p.img P /root/pass passphrase,nofail\n",
     {{"veldra-mount@P.service.d/veldratab.conf",
       DropIn("TAB", 1, "RequiresMountsFor=/img\nRequiresMountsFor=/root\n",
              "TOOL --no-start mount /img/p.img P --passphrase-file /root/pass")},
      {"veldra.target.wants/veldra-mount@P.service", "-> UNITS/veldra-mount@.service"},
      {"remote-fs.target.wants/veldra.target", "-> UNITS/veldra.target"}},
     ""},
    {"NoautoIsOnlyStartedByHand",
     "/n.img N none noauto\n",
     {{"veldra-mount@N.service.d/veldratab.conf",
       DropIn("TAB", 1, "RequiresMountsFor=/\n",
              "/bin/sh -c \"systemd-ask-password --id=veldra:N \\\"Passphrase for "
              "$$1 (N:)\\\" | exec \\\"$$0\\\" --no-start mount \\\"$$1\\\" N "
              "--passphrase-file -\" TOOL /n.img")}},
     ""},
    {"WrongLinesAreNamedAndLeftOut",
     "/ok.img E none\n"
     "/z.img Z none\n"
     "rel.img F none\n"
     "/u.img G none trim\n"
     "/d.img E none\n"
     "/$x.img I none\n"
     "/p.img J none passphrase\n"
     "/few.img\n"
     "/r.img R none discard,ro\n"
     "\n# the end\n",
     {{"veldra-mount@E.service.d/veldratab.conf",
       DropIn("TAB", 1, "RequiresMountsFor=/\n",
              "/bin/sh -c \"systemd-ask-password --id=veldra:E \\\"Passphrase for "
              "$$1 (E:)\\\" | exec \\\"$$0\\\" --no-start mount \\\"$$1\\\" E "
              "--passphrase-file -\" TOOL /ok.img")},
      {"veldra.target.requires/veldra-mount@E.service", "-> UNITS/veldra-mount@.service"},
      {"remote-fs.target.wants/veldra.target", "-> UNITS/veldra.target"}},
     "veldra-tab-generator: TAB: line 2: 'Z' is not a drive letter (A to Y)\n"
     "veldra-tab-generator: TAB: line 3: the image rel.img is not an absolute path\n"
     "veldra-tab-generator: TAB: line 4: unknown option 'trim' (read-only, discard, cache=none, "
     "cache=writeback, passphrase, serve, nofail, noauto)\n"
     "veldra-tab-generator: TAB: line 5: E: is already given on line 1\n"
     "veldra-tab-generator: TAB: line 6: '/$x.img' holds a character the units cannot carry (% $ quotes "
     "backslash)\n"
     "veldra-tab-generator: TAB: line 7: the option passphrase needs a passphrase file as KEY\n"
     "veldra-tab-generator: TAB: line 8: expected IMAGE LETTER KEY [OPTIONS], found 1 fields\n"
     "veldra-tab-generator: TAB: line 9: the options discard and read-only exclude each other\n"},
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// TableCase; without it a failure would dump the bytes of the struct.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

// HostTest is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class BootTableTest : public HostTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(BootTableTest, GeneratesTheUnitsOfEachLine)
{
    const TableCase& c = GetParam();
    Generated g = Generate(dir_, c.table);
    const std::string tab = dir_ + "/veldratab";
    EXPECT_EQ(g.exitCode, 0) << g.err;
    EXPECT_EQ(g.err, Expand(c.err, tab));
    std::map<std::string, std::string> expected;
    for (const auto& [path, text] : c.files)
        expected[path] = Expand(text, tab);
    // Comparing whole maps also catches a file or link that should not be there, as for noauto.
    EXPECT_EQ(g.files, expected);
}

// The case name becomes the end of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, BootTableTest, ::testing::ValuesIn(kTables),
                         [](const ::testing::TestParamInfo<TableCase>& info) { return info.param.name; });

TEST_F(HostTest, WithoutABootTableTheGeneratorWritesNothing)
{
    Generated g = Generate(dir_, nullptr);
    EXPECT_EQ(g.exitCode, 0);
    EXPECT_EQ(g.err, "");
    EXPECT_TRUE(g.files.empty());
}

// The words of an ExecStart= line as systemd splits them: double quotes group, \" and \\ are
// the characters, $$ is $.
std::vector<std::string> ExecWords(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    // any records that the word had quotes, so that "" still counts as a word, an empty one.
    bool quoted = false, any = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            // The next character is taken as it stands, so an escaped quote does not end the
            // quoting. For example, "a \"$$1\"" b gives the two words a "$1" and b.
            word += line[++i];
        } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '$') {
            word += '$';
            ++i;
        } else if (c == ' ' && !quoted) {
            // Several spaces in a row add no empty words.
            if (any || !word.empty())
                words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
        }
    }
    // The last word has no space behind it to end it.
    if (any || !word.empty())
        words.push_back(word);
    return words;
}

// The last ExecStart= of a drop-in, as words.
std::vector<std::string> StartCommand(const std::string& dropIn)
{
    // Searched from the end, because the first ExecStart= is the empty one that clears the
    // template's. The text must contain one; 10 is the length of "ExecStart=".
    size_t at = dropIn.rfind("ExecStart=");
    std::string line = dropIn.substr(at + 10, dropIn.find('\n', at) - at - 10);
    return ExecWords(line);
}

// The generated command lines run as systemd would run them (the socket from VELDRA_SOCKET, a
// stand-in for systemd-ask-password that answers the passphrase) mount the disks, and the
// template's ExecStop unmounts them.
TEST_F(HostTest, TheGeneratedCommandsMountTheDisksOfTheTable)
{
    // The generated commands carry --no-start, so the host has to be running before them.
    StartHost();
    const std::string keyed = Image("keyed.img"), asked = Image("asked.img"), key = Image("disk.key");
    WriteFileBytes(key, Pattern(64, 7));
    RunResult made = Tool(With({"create", keyed, "--size", "64K", "--key-file", key}, kFastKdf));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Create(asked, "aes", "64K");
    const std::string bin = dir_ + "/bin";
    fs::create_directories(bin);
    // Ignores its arguments and prints the passphrase file and a newline, so the command for L
    // runs without anyone to ask.
    const std::string agent = "#!/bin/sh\ncat '" + pass_ + "'\necho\n";
    WriteFileBytes(bin + "/systemd-ask-password", Bytes(agent.begin(), agent.end()), 0755);
    // One entry for each way to a key: K reads a key file, L has none and goes through the prompt.
    const std::string table = keyed + " K " + key + " read-only\n" + asked + " L none\n";
    Generated g = Generate(dir_, table.c_str());
    ASSERT_EQ(g.err, "");
    // The generated commands name no socket; this variable leads them to the host of this test,
    // and the stop commands further down need it too.
    setenv("VELDRA_SOCKET", socket_.c_str(), 1);
    // Copied into a string, since setenv may invalidate what getenv returned and the old value is
    // put back later.
    const std::string path = std::getenv("PATH");
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    for (const char* letter : {"K", "L"}) {
        SCOPED_TRACE(letter);
        std::vector<std::string> words =
            StartCommand(g.files["veldra-mount@" + std::string(letter) + ".service.d/veldratab.conf"]);
        ASSERT_GE(words.size(), 2u);
        // The first word is the program: the tool itself for K, /bin/sh for L.
        RunResult r = RunProgram(words[0], std::vector<std::string>(words.begin() + 1, words.end()));
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(ListRows(Tool({"list"}).out), ListRow("K", "64.0 KiB", "aes-xts", "key-file,ro", 0, keyed) +
                                                ListRow("L", "64.0 KiB", "aes", "passphrase", 0, asked));
    // The template's ExecStop, for each instance.
    std::string stop = ReadText(kUnits + "/veldra-mount@.service");
    size_t at = stop.find("ExecStop=");
    ASSERT_NE(at, std::string::npos);
    // 9 is the length of "ExecStop=".
    std::vector<std::string> words = ExecWords(stop.substr(at + 9, stop.find('\n', at) - at - 9));
    for (const char* letter : {"K", "L"}) {
        std::vector<std::string> args(words.begin() + 1, words.end());
        // In a template unit %i is the instance name, here the drive letter; it is replaced only
        // where it is a whole word.
        for (std::string& a : args)
            if (a == "%i")
                a = letter;
        RunResult r = RunProgram(words[0], args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    unsetenv("VELDRA_SOCKET");
    EXPECT_EQ(ListRows(Tool({"list"}).out), "");
}

}  // namespace
