#include "config/conf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "runtime/pool.h"

QuendrilConfig Config;

// Longest address text handed to the converters: room for the longest IPv6
// form in brackets, and for the longer numbers-and-dots forms of IPv4.
constexpr int IP_TEXT_MAX = 63;

static int parse_ipv6(const char *text, int len, SocketAddress *addr, int port)
{
    char copy[IP_TEXT_MAX + 1];
    if (len > 0 && text[0] == '[') {
        text++;
        len--;
        // A hand-written "[addr]" token: the bracket closes what was skipped.
        if (len > 0 && text[len - 1] == ']')
            len--;
    }
    memcpy(copy, text, static_cast<size_t>(len));
    copy[len] = '\0';
    in6_addr ip;
    if (inet_pton(AF_INET6, copy, &ip) != 1)
        return -1;
    memcpy(addr->ipv6, &ip, sizeof(addr->ipv6));
    addr->family = AF_INET6;
    addr->port = htons(static_cast<uint16_t>(port));
    return 0;
}

int parse_ip(const char *text, int len, SocketAddress *addr, int port)
{
    // The converters read up to a NUL, so a NUL among the given characters
    // would make them parse fewer than were given. An empty text is no address.
    if (len <= 0 || len > IP_TEXT_MAX || memchr(text, '\0', static_cast<size_t>(len)) != nullptr)
        return -1;
    if (memchr(text, ':', static_cast<size_t>(len)) != nullptr)
        return parse_ipv6(text, len, addr, port);
    char copy[IP_TEXT_MAX + 1];
    memcpy(copy, text, static_cast<size_t>(len));
    copy[len] = '\0';
    in_addr_t ip = inet_addr(copy);
    if (ip == INADDR_NONE)
        return -1;
    addr->family = AF_INET;
    addr->port = htons(static_cast<uint16_t>(port));
    addr->ipv4 = ip;
    return 0;
}

constexpr char NOT_REGULAR_TEXT[] = "not a regular file";

int config_open_regular(const char *path, int flags, mode_t mode, struct stat *status,
                        const char **failure)
{
    int fd = open(path, flags | O_NONBLOCK, mode);
    if (fd < 0) {
        *failure = strerror(errno);
        return -1;
    }
    // F_SETFL takes the status flags the caller asked for and ignores the rest.
    if (fstat(fd, status) != 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *failure = strerror(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(status->st_mode)) {
        *failure = NOT_REGULAR_TEXT;
        close(fd);
        return -1;
    }
    return fd;
}

// ---- the configuration file reader ----

static int linenumber;   // lines read before the current one
static int configerror;  // set by every refused line

constexpr int CONFIG_LINE_SIZE = 512;
constexpr int CONFIG_MAX_TOKENS = 37;
constexpr int ATTACKLOG_PATH_MAX = 256;
constexpr int FILTER_TEXT_MAX = 511;
constexpr int PORT_MAX = 65535;
constexpr int SECONDS_PER_HOUR = 3600;
constexpr int32_t URL_LENGTH_DEFAULT = 4096;
constexpr int32_t URL_LENGTH_STORED_MAX = 4095;  // the most the key stores

// Prints one refusal as a single line on standard error.
__attribute__((format(printf, 1, 2))) static void config_error(const char *format, ...)
{
    char message[1200];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    fprintf(stderr, "Config ERROR (line %d): %s\n", linenumber, message);
    configerror = 1;
}

static char *config_strdup(const char *text)
{
    size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(heap_alloc(size));
    memcpy(copy, text, size);
    return copy;
}

// Decimal from the start of the text; trailing characters are ignored and
// values beyond the signed 32-bit range read as its nearest end.
static int32_t config_number(const char *text)
{
    long value = strtol(text, nullptr, 10);
    return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

static int config_port(const char *text)
{
    int32_t port = config_number(text);
    return port >= 1 && port <= PORT_MAX ? port : -1;
}

static int config_token_len(const char *token)
{
    return static_cast<int>(strlen(token));
}

// A yes/no value: exactly "yes" or "no", letter case ignored.
static void store_yesno(const char *key, const char *name, const char *value, uint8_t *flag)
{
    if (value == nullptr) {
        config_error("%s takes 1 argument", key);
        return;
    }
    if (strcasecmp(value, "yes") == 0)
        *flag = 1;
    else if (strcasecmp(value, "no") == 0)
        *flag = 0;
    else
        config_error("%s must be yes or no, not %s", name, value);
}

static void store_listen(const char *address, const char *portname)
{
    if (address == nullptr || portname == nullptr) {
        config_error("listen takes 2 argument");
        return;
    }
    int port = config_port(portname);
    if (port < 0) {
        config_error("invalid port %s", portname);
        return;
    }
    if (Config.listen_count == CONFIG_MAX_LISTEN) {
        config_error("Too many listen declarations, maximum is %d", CONFIG_MAX_LISTEN);
        return;
    }
    SocketAddress *addr = &Config.listen[Config.listen_count];
    if (parse_ip(address, config_token_len(address), addr, port) != 0) {
        config_error("invalid listen IP address %s", address);
        return;
    }
    Config.listen_count++;
}

static void store_backendip(const char *address)
{
    if (address == nullptr) {
        config_error("backendip takes 1 argument");
        return;
    }
    if (parse_ip(address, config_token_len(address), &Config.backendip, 0) != 0) {
        config_error("invalid backendip address %s", address);
        return;
    }
    Config.backendip_set = 1;
}

// Host-name tokens run from the fourth token to the end of the line or to
// the first token that opens a comment.
static int webserver_host_tokens(char **tokens, int count)
{
    int hosts = 0;
    for (int i = 3; i < count && tokens[i][0] != '#'; i++)
        hosts++;
    return hosts;
}

static void store_webserver(char **tokens, int count)
{
    if (tokens[1] == nullptr || tokens[2] == nullptr) {
        config_error("webserver takes 2 arguments");
        return;
    }
    int port = config_port(tokens[2]);
    if (port < 0) {
        config_error("Invalid webserver port %s", tokens[2]);
        return;
    }
    if (Config.webserver_count == CONFIG_MAX_WEBSERVERS) {
        config_error("too many webserver directives, maximum is %d", CONFIG_MAX_WEBSERVERS);
        return;
    }
    Webserver *ws = &Config.webserver[Config.webserver_count];
    if (parse_ip(tokens[1], config_token_len(tokens[1]), &ws->addr, port) != 0) {
        config_error("Invalid webserver IP address %s", tokens[1]);
        return;
    }
    ws->nhosts = 0;
    int hosts = webserver_host_tokens(tokens, count);
    // Counted before copying, so a refused line leaves no copies behind.
    if (hosts > WEBSERVER_MAX_HOSTS) {
        config_error("Too many webserver host names specified");
        return;
    }
    for (int i = 0; i < hosts; i++)
        ws->hosts[ws->nhosts++] = config_strdup(tokens[3 + i]);
    Config.webserver_count++;
}

static void store_enable_sec_method(const char *value)
{
    store_yesno("enable_sec_method", "enable_sec_method", value, &Config.enable_sec_method);
}

// A count that must begin with a decimal digit; -1 when it does not.
static int32_t config_count(const char *value)
{
    if (!isdigit(static_cast<unsigned char>(value[0])))
        return -1;
    return config_number(value);
}

static void store_max_url_length(const char *value)
{
    if (value == nullptr) {
        config_error("max_url_length takes 1 argument");
        return;
    }
    int32_t length = config_count(value);
    if (length < 0) {
        config_error("invalid max_url_length size %s", value);
        return;
    }
    Config.max_url_length = std::min(length, URL_LENGTH_STORED_MAX);
}

static void store_dns_expires(const char *value)
{
    if (value == nullptr) {
        config_error("dns_expires takes 1 argument");
        return;
    }
    int64_t hours = config_count(value);
    // The lifetime is kept in seconds, in a signed 32-bit field.
    if (hours < 0 || hours * SECONDS_PER_HOUR > INT32_MAX) {
        config_error("invalid dns_expires %s", value);
        return;
    }
    Config.dns_expires = static_cast<int32_t>(hours * SECONDS_PER_HOUR);
}

static void store_user(const char *name)
{
    if (name == nullptr) {
        config_error("user takes one argument");
        return;
    }
    const passwd *account = getpwnam(name);
    if (account == nullptr) {
        config_error("user %s does not exist", name);
        return;
    }
    Config.uid = account->pw_uid;
    Config.gid = account->pw_gid;
    // Kept for the supplementary groups: another account may share the uid.
    free(Config.user);
    Config.user = config_strdup(name);
}

static void store_attacklog(const char *path)
{
    if (path == nullptr) {
        config_error("attacklog takes 1 argument");
        return;
    }
    if (strlen(path) > ATTACKLOG_PATH_MAX) {
        config_error("invalid attacklog path %s", path);
        return;
    }
    // The log is opened only after the fork and the privilege drop, and may
    // not exist yet; what the path names already is checked here, so that
    // the daemon never opens a FIFO or device as its log. stat never waits.
    struct stat status;
    if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
        config_error("invalid attacklog path %s, %s", path, NOT_REGULAR_TEXT);
        return;
    }
    free(Config.attacklog);
    Config.attacklog = config_strdup(path);
}

// Reads the whole file into a new block; 0 when every byte arrived.
static int errorpage_read(int fd, char *page, off_t size)
{
    off_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, page + got, static_cast<size_t>(size - got));
        if (n <= 0)
            break;
        got += n;
    }
    return got == size ? 0 : -1;
}

static void store_errorpage(const char *path)
{
    if (path == nullptr) {
        config_error("errorpage takes 1 argument");
        return;
    }
    struct stat status;
    const char *failure;
    int fd = config_open_regular(path, O_RDONLY, 0, &status, &failure);
    if (fd < 0) {
        config_error("Unable to open errorpage %s, %s", path, failure);
        return;
    }
    char *page = static_cast<char *>(heap_alloc(static_cast<size_t>(status.st_size)));
    if (errorpage_read(fd, page, status.st_size) != 0) {
        config_error("Unable to read errorpage %s", path);
        free(page);
    } else {
        free(Config.errorpage);
        Config.errorpage = page;
        Config.errorpage_size = static_cast<int32_t>(status.st_size);
    }
    close(fd);
}

// A configured filter replaces the built-in one; a text that does not
// compile is refused rather than leaving the filter silently off.
static void store_filter(const char *key, const char *text, ConfigPattern **field)
{
    if (text == nullptr) {
        config_error("%s takes 1 argument", key);
        return;
    }
    size_t length = strlen(text);
    if (length < 1 || length > FILTER_TEXT_MAX) {
        config_error("%s length must less than 512, not %s", key, text);
        return;
    }
    const char *error;
    ConfigPattern *pattern = pattern_compile(text, &error);
    if (pattern == nullptr) {
        config_error("%s is not a valid pattern: %s", key, error);
        return;
    }
    config_pattern_free(*field);
    *field = pattern;
}

enum class DirectiveKind {
    listen,
    backendip,
    webserver,
    enable_sec_method,
    yesno,
    max_url_length,
    dns_expires,
    user,
    attacklog,
    errorpage,
    filter,
};

struct Directive {
    const char *key;
    DirectiveKind kind;
    const char *name;                    // yes/no: the name its refusal shows
    uint8_t QuendrilConfig::*flag;       // yes/no: the switch it sets
    ConfigPattern *QuendrilConfig::*filter; // filter: the pattern it replaces
};

using Kind = DirectiveKind;
using QC = QuendrilConfig;

// Keys are matched exactly, in this order.
static constexpr Directive directives[] = {
    {"listen", Kind::listen, nullptr, nullptr, nullptr},
    {"backendip", Kind::backendip, nullptr, nullptr, nullptr},
    {"webserver", Kind::webserver, nullptr, nullptr, nullptr},
    {"enable_sec_method", Kind::enable_sec_method, nullptr, nullptr, nullptr},
    {"enable_sec_error", Kind::yesno, "enable_sec_error", &QC::enable_sec_error, nullptr},
    {"enable_sec_getsql", Kind::yesno, "enable_sec_sql", &QC::enable_sec_getsql, nullptr},
    {"enable_sec_postsql", Kind::yesno, "enable_sec_sql", &QC::enable_sec_postsql, nullptr},
    {"enable_sec_cookiesql", Kind::yesno, "enable_sec_cookiesql", &QC::enable_sec_cookiesql, nullptr},
    {"enable_sec_xss", Kind::yesno, "enable_sec_xss", &QC::enable_sec_xss, nullptr},
    {"enable_sec_overflow", Kind::yesno, "enable_sec_overflow", &QC::enable_sec_overflow, nullptr},
    {"enable_sec_upload", Kind::yesno, "enable_sec_upload", &QC::enable_sec_upload, nullptr},
    {"max_url_length", Kind::max_url_length, nullptr, nullptr, nullptr},
    {"enable_dns_caching", Kind::yesno, "enable_dns_caching", &QC::enable_dns_caching, nullptr},
    {"dns_expires", Kind::dns_expires, nullptr, nullptr, nullptr},
    {"user", Kind::user, nullptr, nullptr, nullptr},
    {"attacklog", Kind::attacklog, nullptr, nullptr, nullptr},
    {"errorpage", Kind::errorpage, nullptr, nullptr, nullptr},
    {"enable_sessions", Kind::yesno, "enable_sessions", &QC::enable_sessions, nullptr},
    {"get_sqlfilter", Kind::filter, nullptr, nullptr, &QC::get_sqlfilter},
    {"post_sqlfilter", Kind::filter, nullptr, nullptr, &QC::post_sqlfilter},
    {"cookie_sqlfilter", Kind::filter, nullptr, nullptr, &QC::cookie_sqlfilter},
};
static_assert(std::size(directives) == 21);

static void config_apply(const Directive *d, char **tokens, int count)
{
    const char *arg = tokens[1];
    switch (d->kind) {
    case Kind::listen: store_listen(arg, tokens[2]); break;
    case Kind::backendip: store_backendip(arg); break;
    case Kind::webserver: store_webserver(tokens, count); break;
    case Kind::enable_sec_method: store_enable_sec_method(arg); break;
    case Kind::yesno: store_yesno(d->key, d->name, arg, &(Config.*d->flag)); break;
    case Kind::max_url_length: store_max_url_length(arg); break;
    case Kind::dns_expires: store_dns_expires(arg); break;
    case Kind::user: store_user(arg); break;
    case Kind::attacklog: store_attacklog(arg); break;
    case Kind::errorpage: store_errorpage(arg); break;
    case Kind::filter: store_filter(d->key, arg, &(Config.*d->filter)); break;
    }
}

static int config_is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Cuts the line in place into at most 37 tokens. Blanks between quotes
// (double quotes and apostrophes flip one shared state) stay in the token.
static int config_tokenize(char *line, char **tokens)
{
    int count = 0;
    bool quoted = false;
    bool start = true;
    for (char *c = line; *c != '\0'; c++) {
        if (config_is_blank(*c)) {
            if (!quoted) {
                *c = '\0';
                start = true;
            }
            continue;
        }
        if (*c == '"' || *c == '\'')
            quoted = !quoted;
        if (start) {
            if (count == CONFIG_MAX_TOKENS)
                break;
            tokens[count++] = c;
            start = false;
        }
    }
    // A token that opens with a double quote loses it and its last character,
    // whatever that is; apostrophes stay.
    for (int i = 0; i < count; i++) {
        if (tokens[i][0] == '"') {
            tokens[i][strlen(tokens[i]) - 1] = '\0';
            tokens[i]++;
        }
    }
    return count;
}

static void config_line(char *line)
{
    if (line[0] == '#' || line[0] == '\r' || line[0] == '\n')
        return;
    // Entries past the last token stay null: a missing argument reads as null.
    char *tokens[CONFIG_MAX_TOKENS] = {};
    int count = config_tokenize(line, tokens);
    if (count == 0 || tokens[0][0] == '#')
        return;
    for (const Directive &d : directives) {
        if (strcmp(tokens[0], d.key) == 0) {
            config_apply(&d, tokens, count);
            return;
        }
    }
    config_error("invalid directive %s", tokens[0]);
}

// fgets does not say how many bytes it read, and a NUL among them would
// hide the rest of the line from every later step: a line "\0webserver ..."
// would be skipped and the proxy started in forward mode. The area is filled
// with a byte other than NUL first, so the last NUL in it is the one that
// fgets wrote after the bytes it read.
static bool config_holds_nul(const char *line)
{
    const char *end = static_cast<const char *>(memrchr(line, '\0', CONFIG_LINE_SIZE));
    return end != nullptr && memchr(line, '\0', static_cast<size_t>(end - line)) != nullptr;
}

// A line longer than the area arrives in pieces, each counted as a line.
static void config_read(FILE *file)
{
    char line[CONFIG_LINE_SIZE];
    for (;;) {
        memset(line, '\n', sizeof(line));
        if (fgets(line, sizeof(line), file) == nullptr)
            break;
        if (config_holds_nul(line))
            config_error("line holds a NUL byte");
        else
            config_line(line);
        linenumber++;
    }
}

// ---- config_init ----

constexpr int PROBE_MAX_SOCKETS = 60000;

// Counts the sockets the process can hold at once, at most 60,000. A socket
// that lands on descriptor 0 (standard input closed at start) is kept open
// uncounted, so that no later socket can get descriptor 0.
static int descriptor_probe()
{
    int *fds = static_cast<int *>(heap_calloc(PROBE_MAX_SOCKETS, sizeof(int)));
    int count = 0;
    while (count < PROBE_MAX_SOCKETS) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        fds[count] = fd;
        if (fd > 0)
            count++;
    }
    for (int i = 0; i < count; i++)
        close(fds[i]);
    free(fds);
    return count + CONFIG_PROBE_RESERVED;
}

// The six built-in filter patterns; each backslash is one pattern character.
static const char builtin_get_sql[] =
    R"re('|#|--|\bexec\b|/\*|\b(and|or|union)\b.+?\bselect\b|\bdeclare\W+?@|\bupdate\b.+?\bset\b.+?=|\binsert\W+?into\b.+?\bvalues\b)re";
static const char builtin_post_sql[] =
    R"re('\W*?(--|#|or\b|/\*)|\bexec\b|/\*.*?\*/|\b(and|or|union)\b.{1,256}?\bselect\b.{1,128}?\b(from|load_file)\b|\bdeclare\W+?@|\bupdate\b.{1,128}?\bset\b.{1,128}?=|\binsert\b.{1,64}?\binto\b.{1,128}?\bvalues\b)re";
static const char builtin_cookie_sql[] =
    R"re(\bexec\b|/\*.*?\*/|\b(and|or|union)\b.{1,256}?\bselect\b.{1,128}?\b(from|load_file)\b|\bdeclare\W+?@|\bupdate\b.{1,128}?\bset\b.{1,128}?=|\binsert\b.{1,64}?\binto\b.{1,128}?\bvalues\b)re";
static const char builtin_xss[] = R"re(<.+?>|>.+?<)re";
static const char builtin_overflow[] = R"re((%5c|%00|;|%3b))re";
static const char builtin_upload[] =
    R"re(<%|<\?php|\beval\b|\$_(GET|POST|COOKIE|REQUEST|FILES|SERVER\b)|\$HTTP_|\bfile_put_contents\b|\bfwrite\b|<script.{1,128}?(runat|php).{0,128}?>)re";

// The built-in texts always compile; only a lack of memory can stop them,
// and the filters must not start without their patterns.
static ConfigPattern *builtin_compile(const char *text)
{
    const char *error;
    ConfigPattern *pattern = pattern_compile(text, &error);
    if (pattern == nullptr) {
        fprintf(stderr, "quendril: cannot compile a built-in pattern: %s\n", error);
        exit(1);
    }
    return pattern;
}

static void config_defaults()
{
    Config.listen_count = 0;
    memset(Config.listen, 0, sizeof(Config.listen));
    Config.webserver_count = 0;
    memset(Config.webserver, 0, sizeof(Config.webserver));
    memset(&Config.backendip, 0, sizeof(Config.backendip));
    Config.backendip.family = AF_INET;
    Config.backendip_set = 0;
    Config.enable_dns_caching = 1;
    Config.dns_expires = SECONDS_PER_HOUR;
    Config.uid = getuid();
    Config.gid = getgid();
    Config.maxfds = descriptor_probe();
    Config.user = nullptr;
    Config.attacklog = nullptr;
    Config.errorpage = nullptr;
    Config.errorpage_size = 0;
    Config.enable_debug = 0;
    Config.enable_sessions = 1;
    Config.max_url_length = URL_LENGTH_DEFAULT;
    Config.enable_sec_method = 1;
    Config.enable_sec_error = 1;
    Config.enable_sec_xss = 0;
    Config.enable_sec_overflow = 0;
    Config.enable_sec_getsql = 1;
    Config.enable_sec_postsql = 1;
    Config.enable_sec_cookiesql = 1;
    Config.enable_sec_upload = 0;
    Config.get_sqlfilter = builtin_compile(builtin_get_sql);
    Config.post_sqlfilter = builtin_compile(builtin_post_sql);
    Config.cookie_sqlfilter = builtin_compile(builtin_cookie_sql);
    Config.xss_filter = builtin_compile(builtin_xss);
    Config.overflow_filter = builtin_compile(builtin_overflow);
    Config.upload_filter = builtin_compile(builtin_upload);
}

static void config_complete()
{
    if (Config.listen_count == 0) {
        Config.listen_count = 1;
        Config.listen[0].family = AF_INET;
        Config.listen[0].port = htons(80);
        Config.listen[0].ipv4 = htonl(INADDR_ANY);
    }
    if (Config.webserver_count > 0)
        Config.enable_dns_caching = 0;
    if (Config.webserver_count <= 1)
        Config.enable_sessions = 0;
    memset(Config.hostname, 0, sizeof(Config.hostname));
    // gethostname need not end a truncated name with a NUL; the last byte
    // is kept for it.
    gethostname(Config.hostname, sizeof(Config.hostname));
    Config.hostname[sizeof(Config.hostname) - 1] = '\0';
}

int config_init(const char *path)
{
    config_defaults();
    linenumber = 0;
    configerror = 0;
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        fprintf(stderr, "ERROR: cannot open config file %s\n", path);
        return -1;
    }
    config_read(file);
    fclose(file);
    if (configerror)
        return -1;
    config_complete();
    return 0;
}
