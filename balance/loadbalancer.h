// The backend balancer: chooses a webserver for each request that needs a
// new server connection, by host name and requests in progress, marks a
// webserver down when a connect to it fails, and learns that it is up again
// from plain test connections on which nothing is sent. Webservers are named
// by 1-based ids; 0 means none. Main thread only.
#pragma once

#include <cstdint>

#include "config/conf.h"
#include "log/log.h"
#include "net/sockets.h"

struct LoadBalancer {
    Webserver *servers;  // Config.webserver itself, not a copy
    int32_t count;       // Config.webserver_count
    ErrorLog *errorlog;  // may be null
    Sockets *sockets;    // carries the test connections
    uint8_t hashosts;    // some webserver lists host names
};

// The user data of one test connection, freed by its connect callback.
struct ProbeContext {
    LoadBalancer *balancer;
    int32_t id;
};

void loadbalancer_init(LoadBalancer *balancer, Sockets *sockets, ErrorLog *errorlog,
                       Webserver *servers, int count);
SocketAddress *loadbalancer_getaddr(LoadBalancer *balancer, int id);
int loadbalancer_is_server_down(const LoadBalancer *balancer, int id);
int loadbalancer_is_valid(const LoadBalancer *balancer, int id, const char *host, int host_len);
int loadbalancer_get_id(const LoadBalancer *balancer, const char *host, int host_len);
int loadbalancer_get_another_id(LoadBalancer *balancer, int id, const char *host, int host_len);
void loadbalancer_connect_started(LoadBalancer *balancer, int id);
void loadbalancer_connect_done(LoadBalancer *balancer, int id, int failed);
void loadbalancer_check_webservers(LoadBalancer *balancer);
