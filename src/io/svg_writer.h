// An SVG picture built element by element: lines, polylines, polygons,
// circles and text in user units (pixels), numbers with two decimals so
// that the same picture gives the same bytes.
#ifndef ZARN_IO_SVG_WRITER_H
#define ZARN_IO_SVG_WRITER_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Text with &, <, > and quotes escaped for SVG content and attributes.
std::string svg_escape(std::string_view text);

class SvgPicture {
public:
    // A white picture of width x height pixels.
    SvgPicture(int width, int height);

    // Drawing attributes are SVG's own: colours as "#rrggbb", dash as
    // "4 3" (empty for a solid line).
    void line(double x1, double y1, double x2, double y2, const std::string &stroke, double width,
              const std::string &dash = "");
    void rect(double x, double y, double width, double height, const std::string &fill, const std::string &stroke);
    void polyline(const std::vector<std::pair<double, double>> &points, const std::string &stroke, double width);
    void polygon(const std::vector<std::pair<double, double>> &points, const std::string &fill);
    // anchor: start, middle or end; rotate: degrees about (x, y).
    void text(double x, double y, std::string_view content, double size, const std::string &anchor = "start",
              const std::string &fill = "#000000", double rotate = 0.0);

    // A group of circles of one colour and radius, drawn in order.
    void begin_circles(const std::string &fill, double radius);
    void circle(double x, double y);
    void end_circles();

    // Elements drawn from now on to end_clip are clipped to the rectangle.
    void begin_clip(double x, double y, double width, double height);
    void end_clip();

    // The whole document.
    std::string text_of_picture() const;

private:
    int width_, height_;
    int clips_ = 0;
    double radius_ = 0.0;
    std::string body_;
};

#endif
