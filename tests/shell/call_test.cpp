/*
 * Checks that a Responder passes on only its first answer and sends an error itself when destroyed
 * without one.
 */
#include "shell/call.hpp"

#include <gtest/gtest.h>

namespace talvoria::shell {
namespace {

TEST(Responder, AnswersOnceAndAnswersAnErrorWhenDropped) {
    std::vector<Answer> answers;
    {
        Responder responder([&](Answer answer) { answers.push_back(std::move(answer)); });
        responder.answer_json(Json{{"ok", true}});
        responder.answer_json(Json(2));  // ignored: already answered
    }
    {
        // The end of the block destroys it unanswered. The count of two below covers both
        // responders.
        Responder dropped([&](Answer answer) { answers.push_back(std::move(answer)); });
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(std::get<Json>(answers[0]), (Json{{"ok", true}}));
    EXPECT_EQ(std::get<ErrorText>(answers[1]).text, "the call ended without an answer");
}

}  // namespace
}  // namespace talvoria::shell
