// A libnbd handle of the NBD tests, closed when it goes out of scope.
#pragma once

#include <libnbd.h>

namespace nbdtest {

struct Nbd {
    nbd_handle* h = nbd_create();
    ~Nbd() { nbd_close(h); }
};

}  // namespace nbdtest
