// karvel: an in-memory cache server speaking the memcached text protocol.
// It takes no arguments; see README.md for its environment and files.
#include "server/startup.h"

int main() { karvel::server::RunServer(); }
