// The local HTTP server: dashboard files and the JSON API on 127.0.0.1.
#pragma once

struct service_state;
struct mg_connection;

int http_server_start(service_state* state);
void http_server_stop();
int api_handle_request(mg_connection* conn, service_state* state);
void send_error(mg_connection* conn, int status, const char* message);
// A new sample order document (the caller deletes it).
struct cJSON* make_sample_job();
