// Draws the program's icon as a PNG of the given size, for the desktop's icon theme: the same
// filled disc in the product colour with a lighter ring that the window draws for itself at 32
// pixels, scaled to the size asked for.
//
// usage: talvoria_draw_icon <size in pixels> <output.png>

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// The window's icon is 32 pixels wide: the ring ends at 15.5 pixels from the centre and the disc
// inside it at 12.5.
constexpr double k_outer = 15.5 / 32.0;
constexpr double k_inner = 12.5 / 32.0;

void fill_circle(cairo_t* cairo, double centre, double radius, double red, double green,
                 double blue) {
    cairo_set_source_rgb(cairo, red / 255.0, green / 255.0, blue / 255.0);
    cairo_arc(cairo, centre, centre, radius, 0, 2 * M_PI);
    cairo_fill(cairo);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <size in pixels> <output.png>\n", argv[0]);
        return 2;
    }
    int size = std::atoi(argv[1]);
    if (size < 16 || size > 1024) {
        std::fprintf(stderr, "%s: the size must be between 16 and 1024 pixels\n", argv[0]);
        return 2;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cairo = cairo_create(surface);
    double centre = size / 2.0;
    fill_circle(cairo, centre, k_outer * size, 0x8f, 0xa8, 0xff);
    fill_circle(cairo, centre, k_inner * size, 0x4b, 0x5c, 0xe6);
    cairo_destroy(cairo);
    cairo_status_t written = cairo_surface_write_to_png(surface, argv[2]);
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s: could not write %s: %s\n", argv[0], argv[2],
                     cairo_status_to_string(written));
        return 1;
    }
    return 0;
}
