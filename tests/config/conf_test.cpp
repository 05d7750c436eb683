/*
 * Drives parse_ip, config_init and the descriptor probe with fixed inputs and compares return
 * codes, stored values and the exact text on standard error. Most configuration tests are tables:
 * run_cases writes each entry's text to a file in a temporary directory, runs config_init on it
 * with standard error redirected, then lets the entry's check look at the result. That result is
 * the global Config, shared by all these tests, so it is released before each load and must be
 * checked before the next one. The probe tests run config_init in a forked child, because they
 * change the process's descriptors and limits.
 */
#include "config/conf.h"
#include "support/config.h"
#include "support/patterns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- parse_ip ----

TEST(ParseIp, Addresses)
{
    struct Case {
        const char *text;
        // Passed to parse_ip on its own, so it may stop before the text's end, go past a NUL
        // inside it, or be negative.
        int len;
        int rc;
        uint16_t family;
        const char *canonical;  // inet_ntop form of the stored address
    };
    const Case cases[] = {
        {"127.0.0.1", 9, 0, AF_INET, "127.0.0.1"},
        {"::1", 3, 0, AF_INET6, "::1"},
        {"0.0.0.0", 7, 0, AF_INET, "0.0.0.0"},
        {"255.255.255.255", 15, -1, 0, nullptr},
        {"10.1", 4, 0, AF_INET, "10.0.0.1"},
        {"012.0x10.0.1", 12, 0, AF_INET, "10.16.0.1"},
        {"10.0.0.1:81", 8, 0, AF_INET, "10.0.0.1"},
        {"fe80::1", 7, 0, AF_INET6, "fe80::1"},
        {"[fe80::2", 8, 0, AF_INET6, "fe80::2"},
        {"[fe80::3]", 9, 0, AF_INET6, "fe80::3"},
        {"2001:db8::1]", 12, -1, 0, nullptr},
        {":", 1, -1, 0, nullptr},
        {"fe80::1%eth0", 12, -1, 0, nullptr},
        {"www.example.com", 15, -1, 0, nullptr},
        {"localhost", 9, -1, 0, nullptr},
        {"", 0, -1, 0, nullptr},
        {"1.2.3.4", -1, -1, 0, nullptr},
        {"1.2\0.4", 6, -1, 0, nullptr},
    };
    for (const Case &c : cases) {
        SocketAddress addr;
        memset(&addr, 0, sizeof(addr));
        EXPECT_EQ(parse_ip(c.text, c.len, &addr, 8080), c.rc) << c.text;
        // A refused entry has family 0 and no canonical text, so there is nothing further to
        // compare.
        if (c.rc != 0)
            continue;
        EXPECT_EQ(addr.family, c.family) << c.text;
        EXPECT_EQ(addr.port, htons(8080)) << c.text;
        char shown[INET6_ADDRSTRLEN];
        // The address sits in a different member for each family; the casts give both branches one
        // pointer type.
        const void *ip = c.family == AF_INET6 ? static_cast<const void *>(addr.ipv6)
                                              : static_cast<const void *>(&addr.ipv4);
        // Must stop the test on failure, since shown would otherwise be compared uninitialised.
        ASSERT_NE(inet_ntop(c.family, ip, shown, sizeof(shown)), nullptr) << c.text;
        EXPECT_STREQ(shown, c.canonical) << c.text;
    }
}

TEST(ParseIp, PortInNetworkOrder)
{
    SocketAddress addr{};
    ASSERT_EQ(parse_ip("1.2.3.4", 7, &addr, 80), 0);
    // Looks at the bytes in memory, so the test holds on a host of either byte order: 80 is
    // 0x0050, high byte first.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&addr.port);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x50);
    // The port is stored as given, untested.
    ASSERT_EQ(parse_ip("1.2.3.4", 7, &addr, 0), 0);
    // The record still held port 80 from the first call, so a zero here proves that it was
    // written.
    EXPECT_EQ(addr.port, 0);
}

TEST(ParseIp, ParsesOnlyTheGivenLength)
{
    // A host inside a request head: the bytes after it belong to the head.
    const char head[] = "10.0.0.1:81 HTTP/1.1";
    SocketAddress addr{};
    ASSERT_EQ(parse_ip(head, 8, &addr, 81), 0);
    EXPECT_EQ(addr.family, AF_INET);
    EXPECT_EQ(addr.ipv4, inet_addr("10.0.0.1"));
    EXPECT_EQ(addr.port, htons(81));
    // An IPv4 text followed, past its length, by more of the buffer.
    const char host[] = {'1', '.', '2', '.', '3', '.', '4', '5'};
    // The array has no terminating NUL and a '5' follows the seven characters, so a parser that
    // ignored the length would see 1.2.3.45.
    ASSERT_EQ(parse_ip(host, 7, &addr, 1), 0);
    EXPECT_EQ(addr.ipv4, inet_addr("1.2.3.4"));
    // An IPv6 text cut short: "fe80:" is no address.
    EXPECT_EQ(parse_ip("fe80::1", 5, &addr, 1), -1);
}

TEST(ParseIp, WritesOnlyFamilyPortAndAddress)
{
    SocketAddress addr;
    // A nonzero fill makes any write to the other fields visible, even a write of zero.
    memset(&addr, 0xab, sizeof(addr));
    ASSERT_EQ(parse_ip("::1", 3, &addr, 443), 0);
    EXPECT_EQ(addr.flowinfo, 0xababababu);
    EXPECT_EQ(addr.scope_id, 0xababababu);
}

TEST(ParseIp, FailureLeavesRecordUntouched)
{
    const char *refused[] = {"255.255.255.255", "fe80::1%eth0", "host.example", ":", ""};
    for (const char *text : refused) {
        SocketAddress addr, before;
        memset(&addr, 0x5a, sizeof(addr));
        // A byte copy of a record that was filled byte by byte, so the memcmp below may cover
        // padding as well.
        memcpy(&before, &addr, sizeof(addr));
        EXPECT_EQ(parse_ip(text, static_cast<int>(strlen(text)), &addr, 80), -1) << text;
        EXPECT_EQ(memcmp(&addr, &before, sizeof(addr)), 0) << text;
    }
}

// ---- config_init and the file reader ----

// Every config_init probes the descriptor limit; a low limit keeps the many
// runs of this program quick. The probe's own tests set theirs in a child.
const bool descriptor_limit_lowered = [] {
    // Runs while the program's globals are initialised, ahead of the tests. Only the soft limit is
    // lowered; the hard limit stays, so a probe child can still raise its own soft limit up to it.
    // An unlimited soft limit also compares greater than 256 and is lowered.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 256) {
        limit.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The value carries no information; the constant exists so that its initialiser runs.
    return true;
}();

// True when the compiled pattern is the one the text compiles to.
bool same_pattern(const ConfigPattern *pattern, const char *text)
{
    // Compiles the text afresh and compares the two compiled forms byte for byte. This tells which
    // text a filter came from without matching any sample against it.
    Compiled expected(text);
    size_t size = 0, expected_size = 0;
    if (pattern == nullptr || expected.re == nullptr ||
        pcre_fullinfo(pattern->code, nullptr, PCRE_INFO_SIZE, &size) != 0 ||
        pcre_fullinfo(expected.re->code, nullptr, PCRE_INFO_SIZE, &expected_size) != 0)
        return false;
    // The sizes are compared first, since memcmp over size bytes could otherwise run past the end
    // of a shorter pattern.
    return size == expected_size && memcmp(pattern->code, expected.re->code, size) == 0;
}

// Counts the directory entries, which include "." and ".." and the descriptor opendir itself
// holds. The number is therefore too high by a constant, and only the difference between two calls
// means something.
int open_descriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    int count = 0;
    while (readdir(dir) != nullptr)
        count++;
    closedir(dir);
    return count;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // string is not replaced again. The searched string must not be empty: it would be found at
    // each position and the loop would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One configuration text with its expected outcome. The text is a std::string and not a C string
// because some cases hold NUL bytes.
struct FileCase {
    const char *name;
    std::string text;
    int rc;
    std::string err;  // standard error, byte for byte; "@DIR@" as in the text
    // Looks at Config after the load; left empty when the return code and the messages say enough.
    std::function<void()> check;
};

// A temporary directory with the configuration file, two error pages and a
// stand-in for standard error; "@DIR@" in a file text names the directory.
class ConfigFile : public ::testing::Test {
protected:
    std::string dir;
    // Each path created in the directory has to be listed here, because rmdir in TearDown removes
    // only an empty directory. A path may be listed repeatedly: the later unlink calls fail and
    // their result is not used.
    std::vector<std::string> files;

    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the name has to be a writable array.
        char name[] = "/tmp/quendril-conf-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        write("empty.html", "");
        write("page.html", "<h1>gone</h1>\n");
    }

    void TearDown() override
    {
        // Drops what the last config_init of the test left in the global Config, so that the next
        // test doesn't inherit it.
        config_release();
        for (const std::string &file : files)
            unlink(file.c_str());
        rmdir(dir.c_str());
    }

    // Creates or overwrites a file in the test's directory and registers it for removal. Failure
    // is reported with EXPECT because the ASSERT macros return without a value and can't be used
    // in a function that returns one.
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        FILE *file = fopen(path.c_str(), "w");
        EXPECT_NE(file, nullptr) << path;
        if (file != nullptr) {
            // Writes by length, so NUL bytes inside the text reach the file.
            fwrite(text.data(), 1, text.size(), file);
            fclose(file);
        }
        files.push_back(path);
        return path;
    }

    // Runs config_init on the path and returns what it printed on standard error.
    std::string run(const std::string &path, int *rc)
    {
        std::string errpath = dir + "/stderr";
        files.push_back(errpath);
        // Clears the previous case's settings. In a test's first run this comes before any
        // config_init of that test.
        config_release();
        // Sends out text still buffered for the real standard error; it would otherwise land in
        // the captured file.
        fflush(stderr);
        int saved = dup(2);
        // Truncated on each run, so the messages of an earlier case can't show up in this one.
        int errfd = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Redirects descriptor 2 itself, which catches messages written through stdio as well as
        // those written straight to the descriptor.
        dup2(errfd, 2);
        close(errfd);
        *rc = config_init(path.c_str());
        // Has to come before descriptor 2 is switched back, or buffered messages would go to the
        // real standard error and be missing from the result.
        fflush(stderr);
        dup2(saved, 2);
        // Besides freeing the copy, this keeps the descriptor count the same before and after a
        // run, which DescriptorsClosedAgain relies on.
        close(saved);
        std::string printed;
        FILE *file = fopen(errpath.c_str(), "r");
        char piece[4096];
        size_t n;
        while ((n = fread(piece, 1, sizeof(piece), file)) > 0)
            printed.append(piece, n);
        fclose(file);
        return printed;
    }

    // Stores the text under the same name each time, overwriting the previous case's file, and
    // runs it.
    std::string load(const std::string &text, int *rc)
    {
        return run(write("quendril.conf", replace_all(text, "@DIR@", dir)), rc);
    }

    void run_cases(const std::vector<FileCase> &cases)
    {
        for (const FileCase &c : cases) {
            SCOPED_TRACE(c.name);
            // Neither 0 nor -1, the two codes the cases expect.
            int rc = 99;
            std::string err = load(c.text, &rc);
            EXPECT_EQ(rc, c.rc);
            // The expected messages get the same directory substitution as the file text, since
            // the directory's name differs from run to run.
            EXPECT_EQ(err, replace_all(c.err, "@DIR@", dir));
            // Has to happen now: the check reads the global Config, which the next load releases.
            // An ASSERT failing inside a check leaves only that check, and the remaining cases
            // still run.
            if (c.check)
                c.check();
        }
    }
};

std::string lines(const char *line, int count)
{
    std::string text;
    for (int i = 0; i < count; i++)
        text += line;
    return text;
}

// Host names count from 0, so 32 of them end with h31.example. With 33 the line has 3 + 33 = 36
// tokens, within the 37 that are kept, so it is the host limit and not the token limit that such a
// line meets.
std::string webserver_line(int hosts)
{
    std::string line = "webserver 10.0.0.9 80";
    for (int i = 0; i < hosts; i++)
        line += " h" + std::to_string(i) + ".example";
    return line + "\n";
}

// The reader takes at most 511 characters at a time, so the change from x to y marks where the
// first piece ends.
const std::string long_pieces = std::string(511, 'x') + std::string(88, 'y') + "\n";
const std::string long_line = "enable_sec_xss yes" + std::string(511 - 18, ' ') +
                              "enable_sec_upload yes" + std::string(67, ' ') + "\nbogus\n";


TEST_F(ConfigFile, LinesAndTokens)
{
    // The two cases about the 37th token each have 100 tokens. For the webserver line the 37 kept
    // ones are the key, address, port and 34 host names, more than the 32 allowed, so it is
    // refused although the rest was dropped. In "ab'c d" the apostrophe closes the double quote
    // and stays in the token, so the filter is ab' alone.
    const std::vector<FileCase> cases = {
        {"first line is line 0", "bogus\n", -1, "Config ERROR (line 0): invalid directive bogus\n", {}},
        {"comments and empty lines count", "# comment\n   # indented\n\nbogus x\n", -1,
         "Config ERROR (line 3): invalid directive bogus\n", {}},
        {"line of blanks and tabs counts", " \t \nbogus\n", -1,
         "Config ERROR (line 1): invalid directive bogus\n", {}},
        {"key in capitals", "Listen 127.0.0.1 80\n", -1,
         "Config ERROR (line 0): invalid directive Listen\n", {}},
        {"every faulty line reported", "bogus\nenable_sec_xss yes\nworse\n", -1,
         "Config ERROR (line 0): invalid directive bogus\n"
         "Config ERROR (line 2): invalid directive worse\n",
         [] { EXPECT_EQ(Config.enable_sec_xss, 1); }},
        {"CR LF lines", "enable_sec_xss yes\r\nenable_sec_upload yes\r\n", 0, "",
         [] {
             EXPECT_EQ(Config.enable_sec_xss, 1);
             EXPECT_EQ(Config.enable_sec_upload, 1);
         }},
        {"CR LF value refused without its CR", "enable_sec_xss maybe\r\n", -1,
         "Config ERROR (line 0): enable_sec_xss must be yes or no, not maybe\n", {}},
        {"600 characters read as two lines", long_line, -1,
         "Config ERROR (line 2): invalid directive bogus\n",
         [] {
             // Both flags are set, which shows that each piece was carried out as a directive of
             // its own.
             EXPECT_EQ(Config.enable_sec_xss, 1);
             EXPECT_EQ(Config.enable_sec_upload, 1);
         }},
        {"second piece is a directive of its own", long_pieces, -1,
         "Config ERROR (line 0): invalid directive " + std::string(511, 'x') + "\n" +
             "Config ERROR (line 1): invalid directive " + std::string(88, 'y') + "\n",
         {}},
        {"extra tokens ignored", "enable_sec_xss yes no\n", 0, "",
         [] { EXPECT_EQ(Config.enable_sec_xss, 1); }},
        {"double quotes removed, blank kept", "attacklog \"/var/log/a b.log\"\n", 0, "",
         [] { EXPECT_STREQ(Config.attacklog, "/var/log/a b.log"); }},
        {"quoted key", "\"attacklog\" /var/log/q.log\n", 0, "",
         [] { EXPECT_STREQ(Config.attacklog, "/var/log/q.log"); }},
        {"apostrophes kept, blank kept", "attacklog '/var/log/a b.log'\n", 0, "",
         [] { EXPECT_STREQ(Config.attacklog, "'/var/log/a b.log'"); }},
        {"unclosed apostrophe keeps the line end", "attacklog '/tmp/x\r\n", 0, "",
         [] { EXPECT_STREQ(Config.attacklog, "'/tmp/x\r\n"); }},
        {"apostrophe inside double quotes ends the quote", "get_sqlfilter \"ab'c d\" e\n", 0, "",
         [] { EXPECT_TRUE(same_pattern(Config.get_sqlfilter, "ab'")); }},
        {"tokens past the 37th dropped", "enable_sec_xss yes" + lines(" t", 98) + "\n", 0, "",
         [] { EXPECT_EQ(Config.enable_sec_xss, 1); }},
        {"host names past the 37th token dropped", "webserver 10.0.0.9 80" + lines(" h", 97) + "\n", -1,
         "Config ERROR (line 0): Too many webserver host names specified\n",
         [] { EXPECT_EQ(Config.webserver_count, 0); }},
    };
    run_cases(cases);
}

// A NUL would cut the line short for every later step; wherever it stands,
// the line is refused and the rest of the file still read.
TEST_F(ConfigFile, LineHoldingNulIsRefused)
{
    // Built with a count, because a "\0" literal would convert to an empty string.
    const std::string nul(1, '\0');
    const std::vector<FileCase> cases = {
        {"NUL at the start", "listen 127.0.0.1 8080\n" + nul + "webserver 127.0.0.1 8081\n", -1,
         "Config ERROR (line 1): line holds a NUL byte\n",
         [] {
             // The line before the refused one still took effect.
             EXPECT_EQ(Config.listen_count, 1);
             EXPECT_EQ(Config.webserver_count, 0);
         }},
        {"NUL in the middle", "enable_sec_xss y" + nul + "es\nbogus\n", -1,
         "Config ERROR (line 0): line holds a NUL byte\n"
         "Config ERROR (line 1): invalid directive bogus\n",
         [] { EXPECT_EQ(Config.enable_sec_xss, 0); }},
        {"NUL at the end", "enable_sec_xss yes" + nul + "\n", -1,
         "Config ERROR (line 0): line holds a NUL byte\n", [] { EXPECT_EQ(Config.enable_sec_xss, 0); }},
        {"NUL as the last byte of the file", "enable_sec_xss yes\nenable_sec_upload yes" + nul, -1,
         "Config ERROR (line 1): line holds a NUL byte\n",
         [] {
             EXPECT_EQ(Config.enable_sec_xss, 1);
             // The last line has no line end; its NUL is noticed all the same and the directive is
             // not applied.
             EXPECT_EQ(Config.enable_sec_upload, 0);
         }},
        {"NUL in a comment", "# a note" + nul + "\n", -1, "Config ERROR (line 0): line holds a NUL byte\n", {}},
        {"NUL deep in a full piece", std::string(300, ' ') + nul + std::string(300, ' ') + "\n", -1,
         "Config ERROR (line 0): line holds a NUL byte\n", {}},
        {"NUL bytes alone, two pieces", std::string(600, '\0'), -1,
         "Config ERROR (line 0): line holds a NUL byte\n"
         "Config ERROR (line 1): line holds a NUL byte\n",
         [] { EXPECT_EQ(Config.listen_count, 0) << "no default listener was completed"; }},
    };
    run_cases(cases);
}

// Opens a FIFO's other end after a second, and then every tenth of a second,
// so that an open or read that waits for it is let go: the case then fails on
// its time instead of hanging the test.
class FifoWatchdog {
public:
    // The thread starts inside the initialiser list and uses the other members at once. They are
    // declared before thread_ and so are already constructed.
    explicit FifoWatchdog(const std::string &path) : path_(path), thread_([this] { run(); }) {}
    ~FifoWatchdog()
    {
        {
            // The flag changes under the mutex, so the thread can't test it, find it false and
            // then miss the notification before it sleeps.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        // The thread uses the members, so it must have ended before they are destroyed.
        thread_.join();
    }
    // The running thread holds this object's address, so a copy could not take it over.
    FifoWatchdog(const FifoWatchdog &) = delete;
    FifoWatchdog &operator=(const FifoWatchdog &) = delete;

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Evaluated with the lock held. It also covers a destructor that ran before the thread
        // began to wait, and wakeups without cause.
        auto done = [this] { return done_; };
        if (wake_.wait_for(lock, std::chrono::seconds(1), done))
            return;
        do {
            // Opening a FIFO for both reading and writing doesn't wait on Linux and supplies both
            // ends at once, so a blocked open is released whichever side it waits for. Closing it
            // again gives a blocked reader its end of file.
            int fd = open(path_.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
        } while (!wake_.wait_for(lock, std::chrono::milliseconds(100), done));
    }

    // A copy, so the thread doesn't depend on the caller's string.
    std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_.
    bool done_ = false;
    // Has to stay the last member, so that it is constructed after everything run() touches.
    std::thread thread_;
};

// The error page and the log must be regular files: a FIFO, a directory or a
// device is refused at once, and nothing waits for a FIFO's other end.
TEST_F(ConfigFile, ErrorPageAndLogMustBeRegularFiles)
{
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO wasn't made through write(), so it is registered here for TearDown to remove.
    files.push_back(fifo);
    struct Key {
        const char *key;
        const char *message;  // before the path
        // Tells whether the setting is still null after the refusal.
        std::function<bool()> unset;
    };
    const Key keys[] = {
        {"errorpage", "Unable to open errorpage ", [] { return Config.errorpage == nullptr; }},
        {"attacklog", "invalid attacklog path ", [] { return Config.attacklog == nullptr; }},
    };
    const std::pair<const char *, std::string> targets[] = {
        {"FIFO", fifo}, {"directory", dir}, {"device", "/dev/null"}};
    for (const Key &k : keys) {
        for (const auto &[kind, path] : targets) {
            SCOPED_TRACE(std::string(k.key) + " naming a " + kind);
            // Started for each target, so that one loop body serves them all, though only the FIFO
            // can make an open wait.
            FifoWatchdog watchdog(fifo);
            // A steady clock, so that setting the system time during the load can't distort the
            // measurement.
            auto begin = std::chrono::steady_clock::now();
            int rc = 99;
            std::string err = load("listen 127.0.0.1 8080\n" + std::string(k.key) + " " + path + "\n", &rc);
            EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, "Config ERROR (line 1): " + std::string(k.message) + path + ", not a regular file\n");
            EXPECT_TRUE(k.unset());
        }
    }
}

TEST_F(ConfigFile, YesNoDirectives)
{
    struct Key {
        const char *key;
        // Differs from the key for enable_sec_getsql and enable_sec_postsql, which are both
        // refused under the name enable_sec_sql. The message for a missing argument shows the key
        // as written.
        const char *shown;  // the name its refusal shows
        // A pointer to member lets one loop body read whichever flag the entry names, as
        // Config.*k.flag.
        uint8_t QuendrilConfig::*flag;
    };
    const Key keys[] = {
        {"enable_sec_method", "enable_sec_method", &QuendrilConfig::enable_sec_method},
        {"enable_sec_error", "enable_sec_error", &QuendrilConfig::enable_sec_error},
        {"enable_sec_getsql", "enable_sec_sql", &QuendrilConfig::enable_sec_getsql},
        {"enable_sec_postsql", "enable_sec_sql", &QuendrilConfig::enable_sec_postsql},
        {"enable_sec_cookiesql", "enable_sec_cookiesql", &QuendrilConfig::enable_sec_cookiesql},
        {"enable_sec_xss", "enable_sec_xss", &QuendrilConfig::enable_sec_xss},
        {"enable_sec_overflow", "enable_sec_overflow", &QuendrilConfig::enable_sec_overflow},
        {"enable_sec_upload", "enable_sec_upload", &QuendrilConfig::enable_sec_upload},
        {"enable_dns_caching", "enable_dns_caching", &QuendrilConfig::enable_dns_caching},
        {"enable_sessions", "enable_sessions", &QuendrilConfig::enable_sessions},
    };
    struct Value {
        const char *text;
        int stored;  // -1: refused
    };
    // The whole word counts, in upper or lower case: YeS is taken, while y and yess are refused.
    // Ten keys with eight values make 80 loads.
    const Value values[] = {{"yes", 1}, {"YeS", 1}, {"no", 0}, {"nO", 0},
                            {"y", -1},  {"yess", -1}, {"yes!", -1}, {"n", -1}};
    for (const Key &k : keys) {
        for (const Value &v : values) {
            SCOPED_TRACE(std::string(k.key) + " " + v.text);
            // Two webservers keep the completions from overriding the two
            // keys they force.
            std::string text = "webserver 10.0.0.1 80\nwebserver 10.0.0.2 80\n";
            // The earlier line sets the opposite of what the tested line should store, so a match
            // can't come from the default. Before a refused value it sets yes, which must then
            // survive.
            text += std::string(k.key) + (v.stored == 1 ? " no\n" : " yes\n");
            text += std::string(k.key) + " " + v.text + "\n";
            int rc;
            std::string err = load(text, &rc);
            if (v.stored < 0) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(err, std::string("Config ERROR (line 3): ") + k.shown +
                                   " must be yes or no, not " + v.text + "\n");
                EXPECT_EQ(Config.*k.flag, 1) << "the earlier line's value stays";
            } else if (k.flag == &QuendrilConfig::enable_dns_caching) {
                // Expected for yes and no alike, because the webserver lines select reverse mode.
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(err, "");
                EXPECT_EQ(Config.*k.flag, 0) << "reverse mode forces the cache off";
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(err, "");
                EXPECT_EQ(Config.*k.flag, v.stored);
            }
        }
        int rc;
        EXPECT_EQ(load(std::string(k.key) + "\n", &rc),
                  std::string("Config ERROR (line 0): ") + k.key + " takes 1 argument\n");
        EXPECT_EQ(rc, -1);
    }
}

TEST_F(ConfigFile, Numbers)
{
    // Builds a check for one expected value. The inner lambda copies the length, since it runs
    // after the outer call has returned.
    auto url = [](int32_t length) { return [length] { EXPECT_EQ(Config.max_url_length, length); }; };
    auto expires = [](int32_t s) { return [s] { EXPECT_EQ(Config.dns_expires, s); }; };
    // max_url_length is cut to 4095 when larger, even beyond 32 bits; a refused value leaves the
    // default 4096. dns_expires is given in hours and stored as 32-bit seconds: 596523 * 3600 =
    // 2147482800 still fits below 2147483647, while 596524 * 3600 = 2147486400 doesn't and is
    // refused instead of cut. Its default is 3600, one hour.
    const std::vector<FileCase> cases = {
        {"max_url_length 4096 stores 4095", "max_url_length 4096\n", 0, "", url(4095)},
        {"max_url_length 4095", "max_url_length 4095\n", 0, "", url(4095)},
        {"max_url_length digits then letters", "max_url_length 100abc\n", 0, "", url(100)},
        {"max_url_length 0", "max_url_length 0\n", 0, "", url(0)},
        {"max_url_length beyond 32 bits", "max_url_length 99999999999\n", 0, "", url(4095)},
        {"max_url_length letter", "max_url_length abc\n", -1,
         "Config ERROR (line 0): invalid max_url_length size abc\n", url(4096)},
        {"max_url_length minus", "max_url_length -5\n", -1,
         "Config ERROR (line 0): invalid max_url_length size -5\n", url(4096)},
        {"max_url_length plus", "max_url_length +5\n", -1,
         "Config ERROR (line 0): invalid max_url_length size +5\n", url(4096)},
        {"max_url_length missing", "max_url_length\n", -1,
         "Config ERROR (line 0): max_url_length takes 1 argument\n", url(4096)},
        {"dns_expires in hours", "dns_expires 2\n", 0, "", expires(7200)},
        {"dns_expires 0", "dns_expires 0\n", 0, "", expires(0)},
        {"dns_expires largest", "dns_expires 596523\n", 0, "", expires(2147482800)},
        {"dns_expires beyond 32-bit seconds", "dns_expires 596524\n", -1,
         "Config ERROR (line 0): invalid dns_expires 596524\n", expires(3600)},
        {"dns_expires beyond 32 bits", "dns_expires 99999999999\n", -1,
         "Config ERROR (line 0): invalid dns_expires 99999999999\n", expires(3600)},
        {"dns_expires letter", "dns_expires x\n", -1, "Config ERROR (line 0): invalid dns_expires x\n",
         expires(3600)},
        {"dns_expires minus", "dns_expires -1\n", -1,
         "Config ERROR (line 0): invalid dns_expires -1\n", expires(3600)},
        {"dns_expires missing", "dns_expires\n", -1,
         "Config ERROR (line 0): dns_expires takes 1 argument\n", expires(3600)},
    };
    run_cases(cases);
}

// Takes the port in host order and compares it in network order, the form the record holds.
void expect_address(const SocketAddress *addr, int family, const char *ip, int port)
{
    EXPECT_EQ(addr->family, family);
    EXPECT_EQ(addr->port, htons(static_cast<uint16_t>(port)));
    // Starts empty, so a failed conversion shows up as a mismatch and not as leftover bytes.
    char shown[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, family == AF_INET6 ? static_cast<const void *>(addr->ipv6)
                                         : static_cast<const void *>(&addr->ipv4),
              shown, sizeof(shown));
    EXPECT_STREQ(shown, ip);
}

TEST_F(ConfigFile, Addresses)
{
    const std::vector<FileCase> cases = {
        {"listen lines", "listen 127.0.0.1 8080\nlisten ::1 65535\n", 0, "",
         [] {
             // Leaves the check when the count is wrong, so entries that weren't filled are not
             // read.
             ASSERT_EQ(Config.listen_count, 2);
             expect_address(&Config.listen[0], AF_INET, "127.0.0.1", 8080);
             expect_address(&Config.listen[1], AF_INET6, "::1", 65535);
         }},
        {"listen port with letters after the digits", "listen 127.0.0.1 81x\n", 0, "",
         [] { expect_address(&Config.listen[0], AF_INET, "127.0.0.1", 81); }},
        {"listen without port", "listen 127.0.0.1\n", -1,
         "Config ERROR (line 0): listen takes 2 argument\n", {}},
        {"listen without arguments", "listen\n", -1, "Config ERROR (line 0): listen takes 2 argument\n", {}},
        {"listen port 0, tested before the address", "listen nowhere 0\n", -1,
         "Config ERROR (line 0): invalid port 0\n", {}},
        {"listen port 65536", "listen 127.0.0.1 65536\n", -1,
         "Config ERROR (line 0): invalid port 65536\n", {}},
        {"listen host name", "listen host.example 80\n", -1,
         "Config ERROR (line 0): invalid listen IP address host.example\n",
         [] { EXPECT_EQ(Config.listen_count, 0); }},
        {"17th listen", lines("listen 127.0.0.1 80\n", 17), -1,
         "Config ERROR (line 16): Too many listen declarations, maximum is 16\n",
         [] { EXPECT_EQ(Config.listen_count, 16); }},
        {"backendip", "backendip 10.1.2.3\n", 0, "",
         [] {
             // The directive takes no port, so the stored one is 0.
             expect_address(&Config.backendip, AF_INET, "10.1.2.3", 0);
             EXPECT_EQ(Config.backendip_set, 1);
         }},
        {"backendip IPv6", "backendip ::1\n", 0, "",
         [] {
             expect_address(&Config.backendip, AF_INET6, "::1", 0);
             EXPECT_EQ(Config.backendip_set, 1);
         }},
        {"backendip missing", "backendip\n", -1, "Config ERROR (line 0): backendip takes 1 argument\n", {}},
        {"backendip host name", "backendip nowhere\n", -1,
         "Config ERROR (line 0): invalid backendip address nowhere\n",
         [] {
             // A refused address leaves the default in place, and backendip_set still tells that
             // none was configured.
             expect_address(&Config.backendip, AF_INET, "0.0.0.0", 0);
             EXPECT_EQ(Config.backendip_set, 0);
         }},
    };
    run_cases(cases);
}

TEST_F(ConfigFile, Webservers)
{
    const std::vector<FileCase> cases = {
        {"webserver with host names", "webserver 10.0.0.1 8080 a.example B.Example\n", 0, "",
         [] {
             ASSERT_EQ(Config.webserver_count, 1);
             const Webserver *ws = &Config.webserver[0];
             expect_address(&ws->addr, AF_INET, "10.0.0.1", 8080);
             // Guards the two host entries read next.
             ASSERT_EQ(ws->nhosts, 2);
             EXPECT_STREQ(ws->hosts[0], "a.example");
             // Host names keep the letter case of the file.
             EXPECT_STREQ(ws->hosts[1], "B.Example");
             EXPECT_EQ(ws->active, 0);
             EXPECT_EQ(ws->lastused, 0);
             EXPECT_EQ(ws->down, 0);
         }},
        {"comment ends the host names", "webserver ::1 80 a b #c d\n", 0, "",
         [] {
             // The token #c ends the line's arguments, so neither it nor d becomes a host name.
             expect_address(&Config.webserver[0].addr, AF_INET6, "::1", 80);
             EXPECT_EQ(Config.webserver[0].nhosts, 2);
         }},
        {"webserver without port", "webserver 10.0.0.1\n", -1,
         "Config ERROR (line 0): webserver takes 2 arguments\n", {}},
        {"webserver port", "webserver 10.0.0.1 x\n", -1,
         "Config ERROR (line 0): Invalid webserver port x\n", {}},
        {"webserver host name as address", "webserver a.b 80\n", -1,
         "Config ERROR (line 0): Invalid webserver IP address a.b\n",
         [] { EXPECT_EQ(Config.webserver_count, 0); }},
        {"65th webserver", lines("webserver 10.0.0.1 80\n", 65), -1,
         "Config ERROR (line 64): too many webserver directives, maximum is 64\n",
         [] { EXPECT_EQ(Config.webserver_count, 64); }},
        {"32 host names", webserver_line(32), 0, "",
         [] {
             ASSERT_EQ(Config.webserver_count, 1);
             EXPECT_EQ(Config.webserver[0].nhosts, 32);
             // Index 31 is the last of the 32 names allowed.
             EXPECT_STREQ(Config.webserver[0].hosts[31], "h31.example");
         }},
        {"33 host names", "webserver 10.0.0.1 80 first.example\n" + webserver_line(33), -1,
         "Config ERROR (line 1): Too many webserver host names specified\n",
         [] {
             // The refused second line adds no webserver and leaves the first one's host names
             // alone.
             EXPECT_EQ(Config.webserver_count, 1);
             EXPECT_STREQ(Config.webserver[0].hosts[0], "first.example");
         }},
    };
    run_cases(cases);
}

TEST_F(ConfigFile, UserLogAndErrorPage)
{
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // getpwnam returns storage that a later lookup may overwrite, so the numbers are copied before
    // config_init runs.
    const uid_t nobody_uid = nobody->pw_uid;
    const gid_t nobody_gid = nobody->pw_gid;
    // One slash and 255 letters make exactly 256 characters, the longest path accepted; the case
    // that appends another p has 257 and is refused.
    const std::string path256 = "/" + std::string(255, 'p');
    const std::vector<FileCase> cases = {
        {"user nobody", "user nobody\n", 0, "",
         [=] {
             EXPECT_EQ(Config.uid, nobody_uid);
             EXPECT_EQ(Config.gid, nobody_gid);
             EXPECT_STREQ(Config.user, "nobody");
         }},
        {"user that does not exist", "user quendril-no-such-user\n", -1,
         "Config ERROR (line 0): user quendril-no-such-user does not exist\n",
         [] {
             // After a refused user, the ids are those of the running process.
             EXPECT_EQ(Config.uid, getuid());
             EXPECT_EQ(Config.gid, getgid());
             EXPECT_EQ(Config.user, nullptr);
         }},
        {"user missing", "user\n", -1, "Config ERROR (line 0): user takes one argument\n", {}},
        {"attacklog of 256 characters, later line wins",
         "attacklog /first.log\nattacklog " + path256 + "\n", 0, "",
         [=] { EXPECT_EQ(std::string(Config.attacklog), path256); }},
        {"attacklog of 257 characters", "attacklog " + path256 + "p\n", -1,
         "Config ERROR (line 0): invalid attacklog path " + path256 + "p\n",
         [] { EXPECT_EQ(Config.attacklog, nullptr); }},
        {"attacklog missing", "attacklog\n", -1, "Config ERROR (line 0): attacklog takes 1 argument\n", {}},
        {"empty error page", "errorpage @DIR@/empty.html\n", 0, "",
         [] {
             // An empty page is still a page: the pointer is set and the size is 0, whereas
             // without a page the pointer is null.
             EXPECT_NE(Config.errorpage, nullptr);
             EXPECT_EQ(Config.errorpage_size, 0);
         }},
        {"error page", "errorpage @DIR@/page.html\n", 0, "",
         [] {
             ASSERT_EQ(Config.errorpage_size, 14);
             // Built with the length, so the comparison doesn't rely on a terminating NUL after
             // the page.
             EXPECT_EQ(std::string(Config.errorpage, 14), "<h1>gone</h1>\n");
         }},
        {"error page missing", "errorpage @DIR@/none.html\n", -1,
         "Config ERROR (line 0): Unable to open errorpage @DIR@/none.html, No such file or directory\n",
         [] { EXPECT_EQ(Config.errorpage, nullptr); }},
        {"refused error page keeps the earlier one", "errorpage @DIR@/page.html\nerrorpage @DIR@\n", -1,
         "Config ERROR (line 1): Unable to open errorpage @DIR@, not a regular file\n",
         [] { EXPECT_EQ(std::string(Config.errorpage, 14), "<h1>gone</h1>\n"); }},
        {"errorpage missing", "errorpage\n", -1, "Config ERROR (line 0): errorpage takes 1 argument\n", {}},
    };
    run_cases(cases);
}

TEST_F(ConfigFile, Filters)
{
    const std::vector<FileCase> cases = {
        {"configured filters replace the built-in ones",
         "get_sqlfilter ^/admin\npost_sqlfilter drop\\s+table\ncookie_sqlfilter \"evil cookie\"\n", 0, "",
         [] {
             // The pattern is written in lower case and matches /ADMIN/x, so filters ignore case.
             // The last argument is the length of the text.
             EXPECT_EQ(config_pattern_match(Config.get_sqlfilter, "/ADMIN/x", 8), 1);
             EXPECT_EQ(config_pattern_match(Config.get_sqlfilter, "/a?id=1'", 8), 0);
             EXPECT_NE(Config.get_sqlfilter->database, nullptr);
             EXPECT_TRUE(same_pattern(Config.post_sqlfilter, "drop\\s+table"));
             EXPECT_TRUE(same_pattern(Config.cookie_sqlfilter, "evil cookie"));
             // No line of this file sets xss_filter, so it keeps its built-in pattern.
             EXPECT_TRUE(same_pattern(Config.xss_filter, XSS));
         }},
        {"configured filter that Vectorscan refuses keeps the bounded match",
         "get_sqlfilter (\\w+)=\\1\\b\n", 0, "",
         [] {
             // Vectorscan doesn't support back references such as \1, so database stays null and
             // matching has to work from the PCRE code alone.
             ASSERT_TRUE(same_pattern(Config.get_sqlfilter, "(\\w+)=\\1\\b"));
             EXPECT_EQ(Config.get_sqlfilter->database, nullptr);
             // The back reference ignores case too: id before the equals sign is repeated as ID
             // after it. In the next text id is followed by 1, so there is no match.
             EXPECT_EQ(config_pattern_match(Config.get_sqlfilter, "/a?id=ID", 8), 1);
             EXPECT_EQ(config_pattern_match(Config.get_sqlfilter, "/a?id=1", 7), 0);
         }},
        {"empty filter text", "get_sqlfilter \"\"\n", -1,
         "Config ERROR (line 0): get_sqlfilter length must less than 512, not \n",
         [] { EXPECT_TRUE(same_pattern(Config.get_sqlfilter, GET_SQL)); }},
        {"filter that does not compile", "post_sqlfilter (union\n", -1,
         "Config ERROR (line 0): post_sqlfilter is not a valid pattern: missing )\n",
         [] { EXPECT_TRUE(same_pattern(Config.post_sqlfilter, POST_SQL)); }},
        {"filter that does not compile keeps the earlier one",
         "cookie_sqlfilter first\ncookie_sqlfilter [x\n", -1,
         "Config ERROR (line 1): cookie_sqlfilter is not a valid pattern: missing terminating ] for "
         "character class\n",
         [] { EXPECT_TRUE(same_pattern(Config.cookie_sqlfilter, "first")); }},
        {"filter missing", "cookie_sqlfilter\n", -1,
         "Config ERROR (line 0): cookie_sqlfilter takes 1 argument\n", {}},
    };
    run_cases(cases);
}

TEST_F(ConfigFile, DefaultsAndBuiltInPatterns)
{
    int rc;
    // A comment is the whole file, so each value below is a default or a completion.
    EXPECT_EQ(load("# nothing but a comment\n", &rc), "");
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(Config.webserver_count, 0);
    expect_address(&Config.backendip, AF_INET, "0.0.0.0", 0);
    EXPECT_EQ(Config.backendip_set, 0);
    EXPECT_EQ(Config.enable_dns_caching, 1);
    EXPECT_EQ(Config.dns_expires, 3600);
    EXPECT_EQ(Config.uid, getuid());
    EXPECT_EQ(Config.gid, getgid());
    EXPECT_EQ(Config.attacklog, nullptr);
    EXPECT_EQ(Config.errorpage, nullptr);
    EXPECT_EQ(Config.errorpage_size, 0);
    EXPECT_EQ(Config.enable_debug, 0);
    // One more than the directive can store, since a configured 4096 becomes 4095.
    EXPECT_EQ(Config.max_url_length, 4096);
    EXPECT_EQ(Config.enable_sec_method, 1);
    EXPECT_EQ(Config.enable_sec_error, 1);
    EXPECT_EQ(Config.enable_sec_xss, 0);
    EXPECT_EQ(Config.enable_sec_overflow, 0);
    EXPECT_EQ(Config.enable_sec_getsql, 1);
    EXPECT_EQ(Config.enable_sec_postsql, 1);
    EXPECT_EQ(Config.enable_sec_cookiesql, 1);
    EXPECT_EQ(Config.enable_sec_upload, 0);
    EXPECT_TRUE(same_pattern(Config.get_sqlfilter, GET_SQL));
    EXPECT_TRUE(same_pattern(Config.post_sqlfilter, POST_SQL));
    EXPECT_TRUE(same_pattern(Config.cookie_sqlfilter, COOKIE_SQL));
    EXPECT_TRUE(same_pattern(Config.xss_filter, XSS));
    EXPECT_TRUE(same_pattern(Config.overflow_filter, OVERFLOW));
    EXPECT_TRUE(same_pattern(Config.upload_filter, UPLOAD));
    // Checks same_pattern itself: if it accepted any pair, the six comparisons above would prove
    // nothing.
    EXPECT_FALSE(same_pattern(Config.get_sqlfilter, POST_SQL)) << "the comparison tells patterns apart";
}

TEST_F(ConfigFile, Completions)
{
    char hostname[CONFIG_HOSTNAME_SIZE] = "";
    // One byte less than the array, which was zeroed, so the name stays terminated even when it is
    // cut short.
    gethostname(hostname, sizeof(hostname) - 1);
    const std::vector<FileCase> cases = {
        {"default listener and host name", "", 0, "",
         [&] {
             // The lambda refers to the local hostname, which is still alive because run_cases
             // calls it before this test returns.
             ASSERT_EQ(Config.listen_count, 1);
             expect_address(&Config.listen[0], AF_INET, "0.0.0.0", 80);
             EXPECT_EQ(Config.enable_dns_caching, 1);
             EXPECT_EQ(Config.enable_sessions, 0);
             EXPECT_STREQ(Config.hostname, hostname);
         }},
        {"one webserver: sessions and cache off",
         "webserver 10.0.0.1 80\nenable_sessions yes\nenable_dns_caching yes\n", 0, "",
         [] {
             // The file asked for both; a single webserver overrides both lines.
             EXPECT_EQ(Config.enable_sessions, 0);
             EXPECT_EQ(Config.enable_dns_caching, 0);
         }},
        {"two webservers keep sessions", "webserver 10.0.0.1 80\nwebserver 10.0.0.2 80\n", 0, "",
         [] {
             // No line sets enable_sessions here, so 1 is what two webservers get by default.
             EXPECT_EQ(Config.enable_sessions, 1);
             EXPECT_EQ(Config.enable_dns_caching, 0);
         }},
        {"two webservers, sessions off",
         "webserver 10.0.0.1 80\nwebserver 10.0.0.2 80\nenable_sessions no\n", 0, "",
         [] { EXPECT_EQ(Config.enable_sessions, 0); }},
        {"forward mode keeps the cache setting", "enable_dns_caching no\n", 0, "",
         [] { EXPECT_EQ(Config.enable_dns_caching, 0); }},
        {"a refused line makes no completion",
         "webserver 10.0.0.1 80\nenable_sessions yes\nbogus\n", -1,
         "Config ERROR (line 2): invalid directive bogus\n",
         [] {
             // There is no default listener, and the single webserver hasn't switched off sessions
             // or the cache: completions wait for a file without errors.
             EXPECT_EQ(Config.listen_count, 0);
             EXPECT_EQ(Config.enable_sessions, 1);
             EXPECT_EQ(Config.enable_dns_caching, 1);
         }},
    };
    run_cases(cases);
}

TEST_F(ConfigFile, UnopenableFile)
{
    int rc;
    // The parent directory doesn't exist either, so the open fails whatever rights the test runs
    // with.
    std::string err = run(dir + "/missing/quendril.conf", &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "ERROR: cannot open config file " + dir + "/missing/quendril.conf\n");
    // The defaults and built-in patterns are in place even though nothing was read, but the
    // default listener is not added.
    EXPECT_EQ(Config.listen_count, 0);
    EXPECT_EQ(Config.max_url_length, 4096);
    EXPECT_TRUE(same_pattern(Config.get_sqlfilter, GET_SQL));
}

TEST_F(ConfigFile, DescriptorsClosedAgain)
{
    int before = open_descriptors();
    int rc;
    // Takes config_init through the configuration file, the error page and the descriptor probe,
    // so a descriptor left open by any of them would raise the count.
    load("errorpage @DIR@/page.html\nlisten 127.0.0.1 8080\n", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(open_descriptors(), before);
}

// ---- the descriptor probe, in a child with only descriptors 0 to 2 ----

constexpr int PROBE_SETUP_FAILED = 200;

// Runs config_init in a child under the given open-file limit and returns
// Config.maxfds - base as the child's exit status.
int probe_in_child(rlim_t limit, int base, bool close_stdin)
{
    // The child gives up its descriptors and lowers its limits, which the test program couldn't
    // fully undo in its own process.
    pid_t pid = fork();
    if (pid == 0) {
        // Drops all descriptors inherited from the test program, so the probe's result depends on
        // the limit alone.
        close_range(3, ~0U, 0);
        int devnull = open("/dev/null", O_WRONLY);
        // The configuration file can't be opened, and this keeps the message about it out of the
        // test output.
        dup2(devnull, 2);
        close(devnull);
        // Sets the hard limit along with the soft one. Raising the hard limit needs privilege, so
        // a large value can fail here and is reported as a failed setup.
        rlimit lim = {limit, limit};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            _exit(PROBE_SETUP_FAILED);
        // Frees descriptor 0, the lowest number, so that the probe's first socket receives it.
        if (close_stdin)
            close(0);
        // The path doesn't exist, so no directive is read and only the defaults and the probe take
        // effect.
        config_init("/nonexistent/quendril.conf");
        struct stat status;
        // A socket that took descriptor 0 stays there.
        if (close_stdin && (fstat(0, &status) != 0 || !S_ISSOCK(status.st_mode)))
            _exit(PROBE_SETUP_FAILED + 1);
        // An exit status keeps only eight bits, so the base is subtracted: 1026 - 1000 = 26 fits,
        // while 1026 itself would arrive as 2. The difference must stay below 200 to be told apart
        // from the setup codes. _exit skips the exit handlers and stdio buffers inherited from the
        // parent.
        _exit(Config.maxfds - base);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DescriptorProbe, CountsUnderTheLimit)
{
    // Descriptors 0 to 2 are taken, so 1024 - 3 = 1021 sockets can be opened, and the stored value
    // is five more, 1026. By the same sum, a limit of 8 leaves 5 sockets and gives 10.
    EXPECT_EQ(probe_in_child(1024, 1000, false), 26) << "limit 1024 gives 1026";
    // With descriptor 0 free, one more socket fits, yet the result is the same.
    EXPECT_EQ(probe_in_child(1024, 1000, true), 26) << "descriptor 0 neither counted nor closed";
    EXPECT_EQ(probe_in_child(8, 0, false), 10) << "limit 8 gives 5 sockets";
}

TEST(DescriptorProbe, StopsAtSixtyThousand)
{
    // 60003 less the three open descriptors leaves room for exactly 60000 sockets, which gives
    // 60005.
    int got = probe_in_child(60003, 60000, false);
    if (got == PROBE_SETUP_FAILED)
        GTEST_SKIP() << "cannot raise the open-file limit to 60003";
    EXPECT_EQ(got, 5);
    // This limit has room for 60097 sockets; the unchanged result shows that the probe stops at
    // 60000 and not at the limit.
    EXPECT_EQ(probe_in_child(60100, 60000, false), 5);
}

}  // namespace
