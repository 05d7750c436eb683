// Request intake.
//
// TEMPORARY FORM, replaced by the request head intake and its filters: the
// first read of a client ends its connection, whatever it brought. The
// head Buffer it read into is the request record's, so conn_close releases
// it with the record.
#include "engine/quendril.h"

void conn_read_request_cb(int fd, void *userdata, Buffer *buf, int error, int eof)
{
    (void)fd;
    (void)buf;
    (void)error;
    (void)eof;
    conn_close(static_cast<Connection *>(userdata));
}
