// Fuzzes URL decoding. The input is the text to decode. Checked for every
// input: the decoding stays inside its n + 1 bytes (a heap block of exactly
// that size), writes a NUL behind its result, never grows the text, and
// gives what a plain out-of-place decoder of the same rules gives.
#include "http/request.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const char *what, const std::string &in)
{
    fprintf(stderr, "urldecode_fuzz: %s (input of %zu bytes)\n", what, in.size());
    abort();
}

bool hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char byte_of(const std::string &in, size_t at)
{
    return static_cast<char>(strtol(in.substr(at, 2).c_str(), nullptr, 16));
}

// The rules read as a list of patterns tried at each position.
std::string reference(const std::string &in)
{
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        size_t left = in.size() - i;
        char c = in[i];
        if (c == '+') {
            out += ' ';
            i += 1;
        } else if (c != '%') {
            out += c;
            i += 1;
        } else if (left >= 3 && hex(in[i + 1]) && hex(in[i + 2])) {
            out += byte_of(in, i + 1);
            i += 3;
        } else if (left >= 3 && in[i + 1] != 'u' && in[i + 1] != 'U') {
            i += 1;
        } else if (left >= 6 && in.compare(i + 2, 2, "00") == 0 && hex(in[i + 4]) && hex(in[i + 5])) {
            out += byte_of(in, i + 4);
            i += 6;
        } else {
            out += '%';
            i += 1;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    std::string in(reinterpret_cast<const char *>(data), size);
    char *area = static_cast<char *>(malloc(size + 1));
    memcpy(area, data, size);
    area[size] = '#';
    int n = urldecode(area, static_cast<int>(size));
    if (n < 0 || static_cast<size_t>(n) > size)
        fail("decoded text longer than its input", in);
    if (area[n] != '\0')
        fail("no NUL behind the decoded text", in);
    if (std::string(area, static_cast<size_t>(n)) != reference(in))
        fail("decoded text differs from the reference decoder", in);
    free(area);
    return 0;
}
