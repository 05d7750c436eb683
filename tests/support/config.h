// Test-side teardown of the global Config. The daemon fills it once and
// keeps it; a test that runs config_init more than once frees what the
// previous run took from the heap, so that the leak checker sees only real
// leaks. Call it before each config_init and at the end of the test.
#pragma once

#include <cstdlib>

#include "config/conf.h"

inline void config_release()
{
    for (int i = 0; i < Config.webserver_count; i++) {
        Webserver *ws = &Config.webserver[i];
        for (int h = 0; h < ws->nhosts; h++) {
            free(ws->hosts[h]);
            ws->hosts[h] = nullptr;
        }
        ws->nhosts = 0;
    }
    Config.webserver_count = 0;
    free(Config.user);
    Config.user = nullptr;
    free(Config.attacklog);
    Config.attacklog = nullptr;
    free(Config.errorpage);
    Config.errorpage = nullptr;
    Config.errorpage_size = 0;
    ConfigPattern **patterns[] = {&Config.get_sqlfilter, &Config.post_sqlfilter,  &Config.cookie_sqlfilter,
                                  &Config.xss_filter,    &Config.overflow_filter, &Config.upload_filter};
    for (ConfigPattern **pattern : patterns) {
        config_pattern_free(*pattern);
        *pattern = nullptr;
    }
}
