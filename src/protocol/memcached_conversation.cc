#include "protocol/conversation.h"

namespace karvel::protocol {

// The memcached dialect is not built yet: a connection that asks for it
// cannot be taken on.
std::unique_ptr<Conversation> MakeMemcachedConversation(const ConversationSetup&) { return nullptr; }

}  // namespace karvel::protocol
