// The set templates register here (see the note on families in sbe_dispatch.h).

#include "sbe/sbe_dispatch.h"

namespace skelda::core::sbe {

void register_set_requests(HandlerTable&) {}

}  // namespace skelda::core::sbe
