// Deprecated properties of positions and accounts: every read warns the user
// through the host's catalogue and logger, then answers its old value.
#pragma once

#include "common/pyclass.h"

namespace kx::model {

// Passes `text` ("[abandon] {} is no longer used.") through the message
// catalogue, fills in `label` ("account.pnl") and hands it to user_system_log.
inline void warn_abandoned(const char *text, const char *label) {
    py::object message = host("kestrix.utils.i18n", "gettext")(py::str(text));
    host("kestrix.utils.logger", "user_system_log").attr("warn")(message.attr("format")(label));
}

} // namespace kx::model
