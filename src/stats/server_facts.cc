#include "stats/server_facts.h"

namespace karvel::stats {
namespace {

// Written by start-up while no connection is served yet; handing a
// connection to a worker orders the write before every read.
ServerFacts g_facts;

}  // namespace

void SetServerFacts(const ServerFacts& facts) { g_facts = facts; }

const ServerFacts& TheServerFacts() { return g_facts; }

}  // namespace karvel::stats
