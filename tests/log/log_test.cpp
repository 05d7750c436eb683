#include "log/log.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "http/header.h"
#include "runtime/currenttime.h"
#include "tests/support/pools.h"

// The clock that set_current_time reads, and a count of the local-time
// conversions, both under the test's control for the whole program.
static std::atomic<time_t> fake_now{0};
static std::atomic<int> localtime_calls{0};

extern "C" time_t time(time_t *out) noexcept
{
    time_t now = fake_now.load();
    if (out != nullptr)
        *out = now;
    return now;
}

extern "C" struct tm *localtime_r(const time_t *__restrict t, struct tm *__restrict out) noexcept
{
    using Fn = struct tm *(*)(const time_t *, struct tm *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "localtime_r"));
    localtime_calls++;
    return real(t, out);
}

namespace {

using namespace std::chrono_literals;

// Tuesday, 15 December 2026, 09:05:07 UTC.
constexpr time_t DEC15_090507 = 1797325507;
constexpr char DEC15_PREFIX[] = "Tue Dec 15 09:05:07 2026 - ";

void set_clock(time_t t)
{
    fake_now = t;
    set_current_time();
}

void use_zone(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

SocketAddress ipv4(const char *text)
{
    SocketAddress a{};
    a.family = AF_INET;
    inet_pton(AF_INET, text, &a.ipv4);
    return a;
}

SocketAddress ipv6(const char *text)
{
    SocketAddress a{};
    a.family = AF_INET6;
    inet_pton(AF_INET6, text, a.ipv6);
    return a;
}

// A parsed request as the filters hand it over: only host, path and deny
// data are read by the attack log. The texts must outlive the record.
HttpRequest request(std::string_view host, std::string_view uri, std::string_view deny)
{
    HttpRequest q{};
    q.host = host.data();
    q.host_len = static_cast<int32_t>(host.size());
    q.uri = uri.data();
    q.uri_len = static_cast<int32_t>(uri.size());
    q.deny_data = deny.data();
    q.deny_data_len = static_cast<int32_t>(deny.size());
    return q;
}

// The ids of this process's threads. A thread that was just joined can
// still be listed for a moment, so tests follow one thread by its id rather
// than compare counts.
std::set<int> thread_ids()
{
    std::set<int> ids;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ids.insert(atoi(entry->d_name));
    closedir(dir);
    return ids;
}

bool thread_alive(int tid)
{
    return tid != 0 && thread_ids().count(tid) == 1;
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 5000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

int pending_of(AccessLog *log)
{
    pthread_mutex_lock(&log->mutex);
    int n = log->pending;
    pthread_mutex_unlock(&log->mutex);
    return n;
}

// A scratch directory with the log path in it, UTC as the local zone and the
// clock at the example moment.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        use_zone("UTC0");
        set_clock(DEC15_090507);
        char tmpl[] = "/tmp/quendril-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/quendril.log";
    }
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
    std::string path;
};

// The whole standard error of a death test, byte for byte.
::testing::Matcher<const std::string &> exactly(const std::string &text)
{
    return ::testing::Matcher<const std::string &>(text);
}

// ---- Date prefix ------------------------------------------------------------

// The zone is process state and the date cache follows it, so each zone runs
// in a fresh child process ("threadsafe" death tests re-run the program).

struct DateCase {
    const char *tz;
    time_t utc;
    const char *prefix;
};

[[noreturn]] void print_prefix_in_zone(const char *tz, time_t utc)
{
    use_zone(tz);
    set_clock(utc);
    char out[LOG_DATE_LEN + 1];
    printDate(out);
    fputs(out, stderr);
    _exit(strlen(out) == LOG_DATE_LEN ? 0 : 2);
}

TEST(DatePrefix, ShowsTheLocalTimeOfTheCachedClock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const time_t hour = DEC15_090507 - 307;  // 09:00:00 UTC
    const DateCase cases[] = {
        {"UTC0", DEC15_090507, "Tue Dec 15 09:05:07 2026 - "},
        {"UTC0", hour, "Tue Dec 15 09:00:00 2026 - "},  // the first second of the hour
        {"IST-5:30", hour + 15 * 60, "Tue Dec 15 14:45:00 2026 - "},
        {"XST-5:30", 1797311700, "Tue Dec 15 10:45:00 2026 - "},  // 05:15:00 UTC
        {"NPT-5:45", DEC15_090507, "Tue Dec 15 14:50:07 2026 - "},
        {"EST5", 1767236430, "Wed Dec 31 22:00:30 2025 - "},  // 1 Jan 2026 03:00:30 UTC
        {"CET-1", 1772332199, "Sun Mar 01 03:29:59 2026 - "},  // 02:29:59 UTC
    };
    for (const DateCase &c : cases)
        EXPECT_EXIT(print_prefix_in_zone(c.tz, c.utc), ::testing::ExitedWithCode(0),
                    exactly(c.prefix))
            << c.tz << " at " << c.utc;
}

struct HourStep {
    time_t at;
    int conversions;  // local-time conversions so far
    const char *prefix;
};

[[noreturn]] void convert_once_an_hour()
{
    use_zone("CET-1");
    const time_t hour = DEC15_090507 - 307;  // 09:00:00 UTC, 10:00 local
    const HourStep steps[] = {
        {hour + 65, 1, "Tue Dec 15 10:01:05 2026 - "},
        {hour + 1799, 1, "Tue Dec 15 10:29:59 2026 - "},
        {hour + 3599, 1, "Tue Dec 15 10:59:59 2026 - "},
        {hour + 3601, 2, "Tue Dec 15 11:00:01 2026 - "},
        {hour + 3602, 2, "Tue Dec 15 11:00:02 2026 - "},
    };
    int before = localtime_calls;
    for (const HourStep &step : steps) {
        set_clock(step.at);
        char out[LOG_DATE_LEN + 1];
        printDate(out);
        fprintf(stderr, "%s%d\n", out, localtime_calls - before);
    }
    _exit(0);
}

TEST(DatePrefix, WholeHourZoneConvertsOnceAnHour)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(convert_once_an_hour(), ::testing::ExitedWithCode(0),
                exactly("Tue Dec 15 10:01:05 2026 - 1\n"
                                 "Tue Dec 15 10:29:59 2026 - 1\n"
                                 "Tue Dec 15 10:59:59 2026 - 1\n"
                                 "Tue Dec 15 11:00:01 2026 - 2\n"
                                 "Tue Dec 15 11:00:02 2026 - 2\n"));
}

TEST(LogOpen, UnopenableLogPathEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *path;
        const char *failure;
    };
    const Case cases[] = {
        // Below a regular file, so that the open fails even for root.
        {"/dev/null/quendril.log", "Not a directory"},
        // A device opens, but would swallow every record.
        {"/dev/null", "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string text = std::string(c.path) + ", " + c.failure + "\n";
        EXPECT_EXIT(
            {
                ErrorLog log;
                errorlog_init(&log, c.path);
            },
            ::testing::ExitedWithCode(1), exactly("quendril ERROR: Cannot open errorlog file " + text));
        EXPECT_EXIT(
            {
                static AccessLog log;
                accesslog_init(&log, c.path);
            },
            ::testing::ExitedWithCode(1), exactly("Quendril ERROR: Cannot open attacklog file " + text));
    }
}

// ---- Error log ----------------------------------------------------------------

TEST_F(LogTest, DebugEntriesWithAndWithoutClientLine)
{
    ErrorLog log;
    errorlog_init(&log, path.c_str());
    EXPECT_EQ(log.path, path.c_str());
    SocketAddress v4 = ipv4("192.0.2.7");
    v4.port = htons(8080);
    SocketAddress v6 = ipv6("2001:db8:0:0:0:0:0:1");
    errorlog_printf(&log, nullptr, "webserver %d down", 2);
    errorlog_printf(&log, &v4, "read %s", "GET / HTTP/1.0\r\n\r\n");
    errorlog_print(&log, &v6, "", 0);
    errorlog_printf(&log, nullptr, "%s", std::string(300, 'x').c_str());
    errorlog_close(&log);

    const std::string p = DEC15_PREFIX;
    EXPECT_EQ(read_file(path), p + "webserver 2 down\n" +
                                   p + "{AttackIP}:192.0.2.7\nread GET / HTTP/1.0\r\n\r\n\n" +
                                   p + "{AttackIP}:2001:db8::1\n\n" +
                                   p + std::string(255, 'x') + "\n");
}

TEST_F(LogTest, BothOpeningsAppendAndCreateTheFilePrivate)
{
    {
        ErrorLog log;
        errorlog_init(&log, path.c_str());
        errorlog_printf(&log, nullptr, "one");
        errorlog_close(&log);
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        ErrorLog log;
        errorlog_init(&log, path.c_str());
        errorlog_printf(&log, nullptr, "two");
        errorlog_close(&log);
    }
    EXPECT_EQ(read_file(path), std::string(DEC15_PREFIX) + "one\n" + DEC15_PREFIX + "two\n");

    // An existing file keeps the mode the operator gave it.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ErrorLog log;
    errorlog_init(&log, path.c_str());
    errorlog_close(&log);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// ---- Attack log ---------------------------------------------------------------

// An attack log on the test's path; the destructor stops it (unless the test
// did), waits for the writer thread to be gone and frees what it holds.
class AttackLog {
public:
    explicit AttackLog(const std::string &path)
    {
        // ThreadSanitizer starts a helper thread along with the program's
        // first thread; this one goes first so the writer is the only new one.
        std::thread([] {}).join();
        std::set<int> before = thread_ids();
        accesslog_init(&log, path.c_str());
        wait_until([&] {
            for (int tid : thread_ids())
                if (before.count(tid) == 0)
                    writer_tid = tid;
            return writer_tid != 0;
        });
    }
    ~AttackLog()
    {
        if (!closed)
            close();
        EXPECT_TRUE(wait_until([&] { return !thread_alive(writer_tid); }));
        // The writer thread's last steps were under these locks.
        pthread_mutex_lock(&log.queue.mutex);
        pthread_mutex_unlock(&log.queue.mutex);
        pthread_mutex_lock(&log.mutex);
        pthread_mutex_unlock(&log.mutex);
        free(log.queue.items);
        bufferpool_release(&log.pool);
        pthread_mutex_destroy(&log.mutex);
        pthread_cond_destroy(&log.cond);
    }
    void close()
    {
        closed = true;
        accesslog_close(&log);
    }
    // Waits until the writer thread has written and given back every record.
    bool drained() { return wait_until([&] { return pending_of(&log) == 0; }); }

    AccessLog log{};
    int writer_tid = 0;
    bool closed = false;
};

struct RecordCase {
    const char *name;
    std::string host, uri, deny;
    SocketAddress client;
    bool has_client;
    const char *label;
    std::string record;  // after the date prefix
};

TEST_F(LogTest, AttackRecordBytes)
{
    const RecordCase cases[] = {
        {"get sql example", "h", "/a?id=1", "/a?id=1'--", ipv4("192.0.2.7"), true, "GET SQL Attack:",
         "GET SQL Attack:http://h/a?id=1\n{AttackIP}:192.0.2.7\n{DenyData}:/a?id=1'--\n"},
        {"no host", "", "/x", "HTTP PUT Method", ipv4("10.0.0.1"), true, "HTTP PUT Attack:",
         "HTTP PUT Attack:http:///x\n{AttackIP}:10.0.0.1\n{DenyData}:HTTP PUT Method\n"},
        {"ipv6 client", "example.org", "/", "<script>", ipv6("2001:db8::7:0:1"), true, "XSS Attack:",
         "XSS Attack:http://example.org/\n{AttackIP}:2001:db8::7:0:1\n{DenyData}:<script>\n"},
        {"no client", "h", "/p", "d", {}, false, "Post SQL Attack:", "Post SQL Attack:http://h/pd\n"},
        {"forged lines escaped", "h", "/q?a=\r\n{AttackIP}:1.2.3.4", "/q?a=\n{AttackIP}:1.2.3.4",
         ipv4("192.0.2.7"), true, "GET SQL Attack:",
         "GET SQL Attack:http://h/q?a=\\x0d\\x0a{AttackIP}:1.2.3.4\n{AttackIP}:192.0.2.7\n"
         "{DenyData}:/q?a=\\x0a{AttackIP}:1.2.3.4\n"},
        {"controls, DEL and backslash", "h\x1b", "/\\x0a\t", std::string("a\x7f\0b", 4), ipv4("192.0.2.7"),
         true, "Cookie SQL Attack:",
         "Cookie SQL Attack:http://h\\x1b/\\x5cx0a\\x09\n{AttackIP}:192.0.2.7\n{DenyData}:a\\x7f\\x00b\n"},
        {"bytes above 0x7f raw", "h", "/caf\xc3\xa9", "\xff\x80", ipv4("192.0.2.7"), true,
         "Upload Webshell Attack:",
         "Upload Webshell Attack:http://h/caf\xc3\xa9\n{AttackIP}:192.0.2.7\n{DenyData}:\xff\x80\n"},
    };
    std::string expected;
    {
        AttackLog attack(path);
        for (const RecordCase &c : cases) {
            HttpRequest q = request(c.host, c.uri, c.deny);
            attacklog_printf(&attack.log, &q, c.has_client ? &c.client : nullptr, c.label);
            expected += DEC15_PREFIX + c.record;
        }
        ASSERT_TRUE(attack.drained());
    }
    std::string got = read_file(path);
    EXPECT_EQ(got, expected);
    // On a mismatch, name the first record that differs.
    size_t at = 0;
    for (const RecordCase &c : cases) {
        std::string want = DEC15_PREFIX + c.record;
        EXPECT_EQ(got.substr(at, want.size()), want) << c.name;
        at += want.size();
    }
}

TEST_F(LogTest, NothingWithoutLogRequestOrLabel)
{
    AttackLog attack(path);
    HttpRequest q = request("h", "/", "d");
    SocketAddress client = ipv4("192.0.2.7");
    attacklog_printf(nullptr, &q, &client, "GET SQL Attack:");
    attacklog_printf(&attack.log, nullptr, &client, "GET SQL Attack:");
    attacklog_printf(&attack.log, &q, &client, nullptr);
    attack.close();
    EXPECT_EQ(pending_of(&attack.log), 0);
    EXPECT_EQ(read_file(path), "");
}

// Label, the overhead of 136 bytes and host "h" and path "/" leave this much
// room for the deny data in a record of 4096 bytes.
constexpr int LABEL_LEN = 15;  // "GET SQL Attack:"
constexpr int DENY_ROOM = 4096 - LABEL_LEN - 136 - 2;

struct CutCase {
    const char *name;
    std::string host, uri, deny;
    std::string shown;  // host, path, client part and deny data as written
};

std::string client_part(const std::string &deny)
{
    return "\n{AttackIP}:192.0.2.7\n{DenyData}:" + deny;
}

TEST_F(LogTest, LongRecordsAreCutToFitNeverDropped)
{
    const std::string a(5000, 'a'), b(5000, 'b'), c(5000, 'c'), lf(5000, '\n');
    std::string lf_kept;
    for (int i = 0; i < 984; i++)  // 984 escaped line feeds: 3936 bytes
        lf_kept += "\\x0a";
    const CutCase cases[] = {
        {"exactly 4096 whole", "h", "/", std::string(DENY_ROOM, 'd'),
         "h/" + client_part(std::string(DENY_ROOM, 'd'))},
        {"4097: deny cut by 4 for its dots", "h", "/", std::string(DENY_ROOM + 1, 'd'),
         "h/" + client_part(std::string(DENY_ROOM - 3, 'd') + "...")},
        {"escapes count: an escape is not split", "h", "/", std::string(DENY_ROOM - 4, 'd') + "\n\n",
         "h/" + client_part(std::string(DENY_ROOM - 4, 'd') + "...")},
        {"deny to dots, then path", "h", lf, "0123456789",
         "h" + lf_kept + "..." + client_part("...")},
        {"all three cut, host last", a, b, c,
         std::string(4096 - LABEL_LEN - 136 - 9, 'a') + "..." + "..." + client_part("...")},
        {"short fields stay", "h", std::string(5000, '/'), "d",
         "h" + std::string(4096 - LABEL_LEN - 136 - 2 - 3, '/') + "..." + client_part("d")},
    };
    SocketAddress client = ipv4("192.0.2.7");
    std::string expected;
    {
        AttackLog attack(path);
        for (const CutCase &k : cases) {
            HttpRequest q = request(k.host, k.uri, k.deny);
            attacklog_printf(&attack.log, &q, &client, "GET SQL Attack:");
            expected += std::string(DEC15_PREFIX) + "GET SQL Attack:http://" + k.shown + "\n";
        }
        ASSERT_TRUE(attack.drained());
    }
    std::string got = read_file(path);
    EXPECT_EQ(got.size(), expected.size());
    size_t at = 0;
    for (const CutCase &k : cases) {
        std::string want = std::string(DEC15_PREFIX) + "GET SQL Attack:http://" + k.shown + "\n";
        EXPECT_EQ(got.substr(at, want.size()), want) << k.name;
        // The record with its NUL and the longest address text fits 4096 bytes.
        EXPECT_LE(want.size() - 9 + 45 + 1, 4096u) << k.name;
        at += want.size();
    }
}

// The writer thread is held back by a pipe that nobody reads, as a slow disk
// would hold it. The pipe holds one page and every record takes most of one,
// so each record read lets exactly one more record through. The log opens
// only a regular file, so the pipe takes the place of its descriptor after
// the open, while the writer thread waits for its first record.
TEST_F(LogTest, FlowControlBlocksAtFiveHundredTwelveOutstanding)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    int reader = ends[0];
    ASSERT_EQ(fcntl(reader, F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(reader, F_SETPIPE_SZ, 4096), 4096);

    constexpr int total = 700;
    auto deny_of = [](int i) {
        char uri[16];
        snprintf(uri, sizeof uri, "/r%05d", i);
        return uri + std::string(3900, 'x');
    };
    auto record_of = [&](int i) {
        return std::string(DEC15_PREFIX) + "GET SQL Attack:http://h/" + client_part(deny_of(i)) + "\n";
    };
    const size_t reclen = record_of(0).size();
    ASSERT_GT(2 * reclen, 4096u);
    std::atomic<int> done{0};
    std::string got;
    {
        AttackLog attack(path);
        ASSERT_EQ(dup2(ends[1], attack.log.fd), attack.log.fd);
        close(ends[1]);
        std::thread producer([&] {
            SocketAddress client = ipv4("192.0.2.7");
            for (int i = 0; i < total; i++) {
                std::string deny = deny_of(i);
                HttpRequest q = request("h", "/", deny);
                attacklog_printf(&attack.log, &q, &client, "GET SQL Attack:");
                done = i + 1;
            }
        });
        auto in_pipe = [&] {
            int n = 0;
            ioctl(reader, FIONREAD, &n);
            return static_cast<size_t>(n);
        };
        auto read_some = [&](size_t max) {
            char chunk[8192];
            ssize_t n = read(reader, chunk, std::min(max, sizeof chunk));
            if (n > 0)
                got.append(chunk, static_cast<size_t>(n));
        };
        // Blocked: a full pipe, 512 records outstanding, and every return of
        // the producer beyond 512 paid for by one record written.
        auto blocked = [&] {
            size_t written = got.size() + in_pipe();
            return in_pipe() == reclen && pending_of(&attack.log) == 512 &&
                   static_cast<size_t>(done) == written / reclen + 512;
        };
        for (int round = 0; round < 4; round++) {
            if (!wait_until(blocked)) {
                ADD_FAILURE() << "round " << round << ": " << done << " returned, "
                              << pending_of(&attack.log) << " pending, " << in_pipe() << " in the pipe";
                break;
            }
            int stalled = done;
            std::this_thread::sleep_for(30ms);
            EXPECT_EQ(done, stalled) << "round " << round;
            EXPECT_LT(stalled, total);
            read_some(reclen);
            EXPECT_TRUE(wait_until([&] { return done == stalled + 1 && blocked(); }))
                << "round " << round << ": " << done - stalled << " more returned after one record";
            std::this_thread::sleep_for(30ms);
            EXPECT_EQ(done, stalled + 1) << "round " << round;
        }
        bool all = wait_until([&] {
            read_some(8192);
            return done == total && got.size() >= total * reclen;
        });
        if (!all) {
            // A producer stuck in attacklog_printf cannot be joined.
            fprintf(stderr, "%d of %d records returned, %zu bytes read\n", done.load(), total, got.size());
            abort();
        }
        producer.join();
        attack.close();
        // The writer thread closed its end: the reader sees the end of file.
        char byte;
        EXPECT_EQ(read(reader, &byte, 1), 0);
    }
    close(reader);
    ASSERT_EQ(got.size(), total * reclen);
    for (int i = 0; i < total; i++)
        ASSERT_EQ(got.substr(i * reclen, reclen), record_of(i)) << "record " << i;
}

TEST_F(LogTest, CloseWritesEveryQueuedRecordAndEndsTheThreadWithinOneSecond)
{
    constexpr int queued = 300;
    std::string expected;
    {
        AttackLog attack(path);
        EXPECT_TRUE(thread_alive(attack.writer_tid));
        SocketAddress client = ipv4("192.0.2.7");
        for (int i = 0; i < queued; i++) {
            std::string uri = "/" + std::to_string(i);
            HttpRequest q = request("h", uri, "d");
            attacklog_printf(&attack.log, &q, &client, "XSS Attack:");
            expected += std::string(DEC15_PREFIX) + "XSS Attack:http://h" + uri + client_part("d") + "\n";
        }
        auto start = std::chrono::steady_clock::now();
        attack.close();
        auto took = std::chrono::steady_clock::now() - start;
        // accesslog_close gives the thread one second; it must be gone by then.
        EXPECT_FALSE(thread_alive(attack.writer_tid));
        EXPECT_LT(took, 1500ms);
        EXPECT_EQ(pending_of(&attack.log), 0);
        EXPECT_EQ(fcntl(attack.log.fd, F_GETFD), -1);
    }
    EXPECT_EQ(read_file(path), expected);
}

}  // namespace
