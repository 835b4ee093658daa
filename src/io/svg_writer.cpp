/*
 * Builds an SVG document as one growing string. The drawing methods append elements to the body,
 * so call order is paint order and later elements cover earlier ones; the root element is put
 * around the body only when the whole text is asked for. Circle and clip groups open a g element
 * that their end methods close, so begin and end calls must pair and nest. Text content is
 * escaped, while colours, dashes and anchors go in as given and must already be valid attribute
 * text.
 */
#include "io/svg_writer.h"

#include <cstdio>

#include "base/error.h"

namespace {

// A coordinate with two decimals, without trailing zeros.
std::string number(double v) {
    if (v > -0.005 && v < 0.005) v = 0.0;  // never "-0"
    // The decimal point stops the stripping, so zeros of the whole part survive: 100.00 becomes
    // "100." and then "100", while 12.50 becomes "12.5".
    std::string text = format_text("%.2f", v);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

// The points (1, 2.5) and (3, 4) become "1,2.5 3,4"; no points give an empty string.
std::string points_text(const std::vector<std::pair<double, double>> &points) {
    std::string text;
    for (const auto &p : points) {
        if (!text.empty()) text += ' ';
        text += number(p.first) + "," + number(p.second);
    }
    return text;
}

// The length of the valid UTF-8 sequence at the start of text, 0 if none.
std::size_t utf8_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The text must hold at least one byte. Bytes 0x80 to 0xBF only continue a sequence, 0xC0 and
    // 0xC1 could only start overlong forms, and a lead above 0xF4 would pass U+10FFFF, so these
    // give length 0.
    const unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                     : lead >= 0xF0 && lead <= 0xF4       ? 4
                                                                          : 0;
    // A sequence cut off by the end of the text counts as invalid; the check also keeps the loop
    // below within bounds.
    if (length == 0 || length > text.size()) return 0;
    for (std::size_t i = 1; i < length; i++)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    return length;
}

}  // namespace

std::string svg_escape(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t length = utf8_length(text);
        const char c = text[0];
        // Bytes that are not text (controls, invalid UTF-8) would make the
        // document unreadable: they show as '?'.
        if (length == 0 || (static_cast<unsigned char>(c) < 0x20 && c != '\t')) {
            out += '?';
            // Only one byte is dropped, so reading resumes at the very next one: 0xC3 followed by
            // "A" gives "?A".
            text.remove_prefix(1);
            continue;
        }
        if (length > 1) {
            out += text.substr(0, length);
            text.remove_prefix(length);
            continue;
        }
        text.remove_prefix(1);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

SvgPicture::SvgPicture(int width, int height) : width_(width), height_(height) {
    body_ = "<rect width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" fill=\"#ffffff\"/>\n";
}

void SvgPicture::line(double x1, double y1, double x2, double y2, const std::string &stroke, double width,
                      const std::string &dash) {
    body_ += "<line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) + "\" y2=\"" + number(y2) +
             "\" stroke=\"" + stroke + "\" stroke-width=\"" + number(width) + "\"";
    if (!dash.empty()) body_ += " stroke-dasharray=\"" + dash + "\"";
    body_ += "/>\n";
}

void SvgPicture::rect(double x, double y, double width, double height, const std::string &fill,
                      const std::string &stroke) {
    body_ += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(width) + "\" height=\"" +
             number(height) + "\" fill=\"" + fill + "\" stroke=\"" + stroke + "\"/>\n";
}

void SvgPicture::polyline(const std::vector<std::pair<double, double>> &points, const std::string &stroke,
                          double width) {
    body_ += "<polyline points=\"" + points_text(points) + "\" fill=\"none\" stroke=\"" + stroke +
             "\" stroke-width=\"" + number(width) + "\"/>\n";
}

void SvgPicture::polygon(const std::vector<std::pair<double, double>> &points, const std::string &fill) {
    body_ += "<polygon points=\"" + points_text(points) + "\" fill=\"" + fill + "\" stroke=\"none\"/>\n";
}

void SvgPicture::text(double x, double y, std::string_view content, double size, const std::string &anchor,
                      const std::string &fill, double rotate) {
    body_ += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" font-size=\"" + number(size) + "\"";
    if (anchor != "start") body_ += " text-anchor=\"" + anchor + "\"";
    if (fill != "#000000") body_ += " fill=\"" + fill + "\"";
    // The centre of rotation is the text's own x and y; without it the text would swing about the
    // picture's origin.
    if (rotate != 0.0) body_ += " transform=\"rotate(" + number(rotate) + " " + number(x) + " " + number(y) + ")\"";
    body_ += ">" + svg_escape(content) + "</text>\n";
}

void SvgPicture::begin_circles(const std::string &fill, double radius) {
    // Kept for the circle() calls that follow, because each circle carries its own r; only the
    // fill is set on the group.
    radius_ = radius;
    body_ += "<g fill=\"" + fill + "\">\n";
}

void SvgPicture::circle(double x, double y) {
    body_ += "<circle cx=\"" + number(x) + "\" cy=\"" + number(y) + "\" r=\"" + number(radius_) + "\"/>\n";
}

void SvgPicture::end_circles() { body_ += "</g>\n"; }

void SvgPicture::begin_clip(double x, double y, double width, double height) {
    // The counter goes up before use, giving clip1, clip2 and so on, since each group's reference
    // must find its own rectangle.
    const std::string id = "clip" + std::to_string(++clips_);
    body_ += "<clipPath id=\"" + id + "\"><rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" +
             number(width) + "\" height=\"" + number(height) + "\"/></clipPath>\n<g clip-path=\"url(#" + id + ")\">\n";
}

void SvgPicture::end_clip() { body_ += "</g>\n"; }

std::string SvgPicture::text_of_picture() const {
    // The body is left as it is, so drawing can go on after a call, but the result is well formed
    // only once each opened group is closed.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           std::to_string(width_) + "\" height=\"" + std::to_string(height_) + "\" viewBox=\"0 0 " +
           std::to_string(width_) + " " + std::to_string(height_) + "\" font-family=\"sans-serif\">\n" + body_ +
           "</svg>\n";
}
