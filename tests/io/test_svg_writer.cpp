// The SVG document: its frame, elements and escaped text.
#include <gtest/gtest.h>

#include "io/svg_writer.h"

TEST(SvgEscape, MarkupCharactersAndBytesThatAreNotText) {
    EXPECT_EQ(svg_escape("A<B>&\"C'"), "A&lt;B&gt;&amp;&quot;C&apos;");
    // UTF-8 stays; a control byte and an invalid byte show as '?'.
    EXPECT_EQ(svg_escape("\xce\xbb=1"), "\xce\xbb=1");
    // The literal is split because b is a hex digit and would otherwise be taken into the \x01
    // escape.
    EXPECT_EQ(svg_escape(std::string("a\x01" "b\xff", 4)), "a?b?");
    // The first two bytes of a three-byte character are not valid text, and each is replaced on
    // its own, which gives two question marks.
    EXPECT_EQ(svg_escape("\xe2\x82"), "??");
}

TEST(SvgPicture, ElementsWithTwoDecimalsInOrder) {
    // The whole document is compared, so order and nesting count as well as the numbers.
    // Coordinates are rounded to two decimals without trailing zeros: 20.126 gives 20.13, 10.5
    // stays, and -0.001 gives 0 without a minus sign.
    SvgPicture svg(100, 50);
    svg.line(0, 0.004, 10.5, 20.126, "#000000", 1, "6 4");
    svg.begin_clip(1, 2, 3, 4);
    svg.begin_circles("#0072B2", 2.5);
    svg.circle(1.0 / 3.0, -0.001);
    svg.end_circles();
    svg.end_clip();
    // The rotation is about the text's own position (5, 6), so turning it does not move its
    // anchor.
    svg.text(5, 6, "G<1>", 10, "end", "#c00000", -90);
    EXPECT_EQ(svg.text_of_picture(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\" viewBox=\"0 0 100 50\" "
              "font-family=\"sans-serif\">\n"
              "<rect width=\"100\" height=\"50\" fill=\"#ffffff\"/>\n"
              "<line x1=\"0\" y1=\"0\" x2=\"10.5\" y2=\"20.13\" stroke=\"#000000\" stroke-width=\"1\" "
              "stroke-dasharray=\"6 4\"/>\n"
              "<clipPath id=\"clip1\"><rect x=\"1\" y=\"2\" width=\"3\" height=\"4\"/></clipPath>\n"
              "<g clip-path=\"url(#clip1)\">\n"
              "<g fill=\"#0072B2\">\n<circle cx=\"0.33\" cy=\"0\" r=\"2.5\"/>\n</g>\n</g>\n"
              "<text x=\"5\" y=\"6\" font-size=\"10\" text-anchor=\"end\" fill=\"#c00000\" "
              "transform=\"rotate(-90 5 6)\">G&lt;1&gt;</text>\n"
              "</svg>\n");
}
