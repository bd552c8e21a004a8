/*
 * Checks how search terms become a full-text match expression and how long text is shortened to an
 * excerpt, from its end or from its start. Each test walks a table of inputs with the exact output
 * expected, so one loop body serves all its cases and a failure prints the input. The excerpt
 * tables pin two limits, 400 characters before and 700 after, and the place where longer text is
 * cut.
 */
#include "data/store_passages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvoria::data::store {
namespace {

// The count is of whole pieces: 400 copies of "é" are 400 characters but 800 bytes in UTF-8, which
// is what tells counting characters from counting bytes.
std::string copies_of(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t index = 0; index < times; ++index)
        text += piece;
    return text;
}

TEST(MatchExpression, EachTermWithALetterOrDigitIsOneQuotedPhrase) {
    struct Case {
        std::vector<std::string> terms;
        std::string expression;
    };
    // A term without a letter or digit vanishes together with its OR, and a list with no usable
    // term gives an empty expression. "½" is enough to keep a term, while "_" is not.
    for (const auto& [terms, expression] : std::vector<Case>{
             {{"kestrel"}, R"("kestrel")"},
             {{"grey heron", "owl"}, R"("grey heron" OR "owl")"},
             // A double quote becomes a space, so it can neither end the phrase nor join words.
             {{R"(say "hi")"}, R"("say  hi ")"},
             {{R"(blue"heron)", R"(")"}, R"("blue heron")"},
             // Operators of the query language are only words inside a phrase.
             {{"NOT", "a*", "NEAR(x y)", "col:umn"},
              R"x("NOT" OR "a*" OR "NEAR(x y)" OR "col:umn")x"},
             {{"...", "\u2014", " ", "", "_", "?!"}, ""},
             {{"C++", "3", "\u00bd"}, "\"C++\" OR \"3\" OR \"\u00bd\""},
             {{"\u043a\u043b\u044e\u0447", "!!"}, "\"\u043a\u043b\u044e\u0447\""},
             {{}, ""},
         }) {
        EXPECT_EQ(match_expression(terms), expression) << ::testing::PrintToString(terms);
    }
}

TEST(NeighbourExcerpts, TheTextBeforeStartsAtALineASentenceOrAWord) {
    struct Case {
        std::string text;
        std::string excerpt;
    };
    // Text of up to 400 characters comes back whole, outer spaces included. Longer text is cut to
    // its last 400 and then to a good start within them. In the last case 300 + 5 + 99 makes 404
    // characters, so the cut falls inside the first run, and the excerpt starts after the line
    // break and the blanks that follow it.
    for (const auto& [text, excerpt] : std::vector<Case>{
             {" short, with its spaces ", " short, with its spaces "},
             // Characters are counted, not bytes.
             {copies_of("é", 400), copies_of("é", 400)},
             {copies_of("é", 1000), copies_of("é", 400)},
             {copies_of("a", 100) + "\n" + copies_of("b", 399), copies_of("b", 399)},
             // A line break wins over an earlier sentence end.
             {copies_of("x", 600) + ". " + copies_of("y", 100) + "\n" + copies_of("z", 100),
              copies_of("z", 100)},
             {copies_of("é", 500) + ". Then more.", "Then more."},
             // A full stop inside a number ends no sentence; the first white space counts.
             {copies_of("a", 300) + "v1.2" + copies_of("b", 100) + " " + copies_of("c", 50),
              copies_of("c", 50)},
             {copies_of("é", 300) + "\u3000" + copies_of("é", 300), copies_of("é", 300)},
             {copies_of("é", 300) + "\n   \t" + copies_of("é", 99), copies_of("é", 99)},
         }) {
        EXPECT_EQ(before_excerpt(text), excerpt) << text.substr(0, 40);
    }
}

TEST(NeighbourExcerpts, TheTextAfterEndsBeforeWhiteSpace) {
    struct Case {
        std::string text;
        std::string excerpt;
    };
    // Two hundred "word " make 1000 characters. The first 700 hold 140 of them, and ending before
    // the last white space drops the final space, which leaves 139 "word " and one "word". Without
    // white space the cut stays at 700.
    for (const auto& [text, excerpt] : std::vector<Case>{
             {"short ", "short "},
             {copies_of("é", 700), copies_of("é", 700)},
             {copies_of("é", 1000), copies_of("é", 700)},
             {copies_of("a", 600) + " " + copies_of("b", 200), copies_of("a", 600)},
             {copies_of("word ", 200), copies_of("word ", 139) + "word"},
             {copies_of("w", 300) + "\n" + copies_of("v", 500), copies_of("w", 300)},
             {copies_of("é", 650) + "\u00a0" + copies_of("é", 100), copies_of("é", 650)},
         }) {
        EXPECT_EQ(after_excerpt(text), excerpt) << text.substr(0, 40);
    }
}

}  // namespace
}  // namespace talvoria::data::store
