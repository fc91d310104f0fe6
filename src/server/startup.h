// Start-up and the accept loop: the main thread's whole flow, from
// registering the exit handler to accepting connections for as long as the
// process lives. Called by main() only.
#pragma once

namespace karvel::server {

[[noreturn]] void RunServer();

}  // namespace karvel::server
