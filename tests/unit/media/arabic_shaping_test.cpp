// Arabic presentation forms and right-to-left order of mixed text.
#include "media/arabic_shaping.h"

#include <gtest/gtest.h>

namespace {

TEST(ArabicShaping, FormsOrderAndLigatures) {
    struct shape_case {
        const char* name;
        std::u16string in, out;
    };
    const shape_case cases[] = {
        // beh, teh: their initial forms, in reverse order.
        {"joining letters", u"\u0628\u062A", u"\uFE97\uFE91"},
        // alef has no initial form: its isolated form.
        {"no initial form", u"\u0627", u"\uFE8D"},
        // hamza and U+063B..U+0640 have no presentation forms.
        {"without forms", u"\u0621\u063B\u0640", u"\u0640\u063B\uFE80"},
        // lam + alef variants become one final ligature.
        {"lam alef", u"\u0644\u0627", u"\uFEFC"},
        {"lam alef madda", u"\u0644\u0622", u"\uFEF6"},
        {"lam alef hamza above", u"\u0644\u0623", u"\uFEF8"},
        {"lam alef hamza below", u"\u0644\u0625", u"\uFEFA"},
        // lam before another letter keeps both.
        {"lam then beh", u"\u0644\u0628", u"\uFE91\uFEDF"},
        {"lam at the end", u"\u0644", u"\uFEDF"},
        // Latin runs (with their blanks) keep reading left to right inside
        // the reversed text: the first run ends up on the right.
        {"mixed", u"AB \u0628\u062A CD", u" CD\uFE97\uFE91AB "},
        {"latin only", u"OSD 12", u"OSD 12"},
        {"empty", u"", u""},
    };
    for (const shape_case& c : cases) EXPECT_EQ(shape_arabic_text(c.in), c.out) << c.name;
}

}  // namespace
