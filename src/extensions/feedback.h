#pragma once
#include "util/json.h"

namespace quillory {

// A bug report or a wish sent to the feedback receiver (settings key feedback_url):
// {ok: true}, or {ok: false, error} with the reason in Korean.
json _feedback_payload(const json& request);
json submit_feedback(const json& request);

// Page texts that have no translation, kept in i18n_missing.json as one sorted list:
// {ok: true, total} or {ok: false, error}. A text over 2,000 bytes, or one more once the file
// holds 5,000, is left out.
json add_i18n_missing(const json& strings);

}  // namespace quillory
