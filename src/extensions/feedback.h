#pragma once
#include "util/json.h"

namespace quillory {

// A bug report or a wish sent to the feedback receiver (settings key feedback_url):
// {ok: true}, or {ok: false, error} with the reason in Korean.
json _feedback_payload(const json& request);
json submit_feedback(const json& request);

// Page texts that have no translation, kept in i18n_missing.json as one sorted list:
// {ok: true, total} or {ok: false, error}.
json add_i18n_missing(const json& strings);

}  // namespace quillory
