// The daemon's entry point. quendril_start returns only after a failure
// that ends the process with status 255 (a listener or a privilege drop).
#include "engine/quendril.h"

int main(int argc, char **argv)
{
    return quendril_start(argc, argv);
}
