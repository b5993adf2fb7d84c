/*
 * Draws a rounded badge with a dot and a line of text straight into a frame's own pixel memory.
 * The frame is checked first, then the cairo and pango objects are made, the text is measured, and
 * the badge's box is derived from that width, so the layout must be complete before anything is
 * painted. The failure returns all come before the first fill, which leaves the pixels as they
 * were.
 */
#include "Shared/drawing.h"

#include <cmath>
#include <string>

#include <cairo.h>
#include <pango/pangocairo.h>

namespace corvalune::camera_shared {
namespace {

// The path of a rectangle with rounded corners of radius r.
void rounded_rectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  // With y pointing down, cairo's angles grow clockwise: the arcs run top right, bottom right,
  // bottom left, top left, and cairo joins them with the straight edges.
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

bool draw_watermark(Frame& frame, bool chinese, BadgeRect* badge) {
  if (frame.format != kFormatBgra) return false;
  if (frame.pixels.empty() || frame.width < 160 || frame.height < 120) return false;
  // Cairo writes through the raw pointer, so the buffer must hold all the rows: 1280 × 720 at
  // stride 5120 needs 3,686,400 bytes.
  if (frame.stride < frame.width * 4 ||
      frame.pixels.size() < static_cast<std::size_t>(frame.stride) * static_cast<std::size_t>(frame.height)) {
    return false;
  }
  // ARGB32 is premultiplied B, G, R, A in memory on little-endian machines: the frame's own layout.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(frame.pixels.data(), CAIRO_FORMAT_ARGB32,
                                                                 frame.width, frame.height, frame.stride);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = cr ? pango_cairo_create_layout(cr) : nullptr;
  if (!cr || cairo_status(cr) != CAIRO_STATUS_SUCCESS || !layout) {
    if (layout) g_object_unref(layout);
    if (cr) cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return false;
  }

  // Unhinted metrics, so the text's width follows the scale exactly at every frame size.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(pango_layout_get_context(layout), FALSE);
  pango_layout_context_changed(layout);

  // Lengths are given for a frame 1280 wide and scaled by width alone: a 640-wide frame gives s =
  // 0.5 and 9-pixel text.
  const double s = frame.width / 1280.0;
  const double frame_height = frame.height;
  PangoFontDescription* font = pango_font_description_from_string("Helvetica Bold");
  // Sizes in pixels, as the layout's lengths are.
  pango_font_description_set_absolute_size(font, 18 * s * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  const std::string_view text = chinese ? kWatermarkTextChinese : kWatermarkText;
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  PangoRectangle logical{};
  pango_layout_get_extents(layout, nullptr, &logical);
  const double text_width = static_cast<double>(logical.width) / PANGO_SCALE;

  // Lengths below are measured from the bottom-left corner (y upwards) and turned into cairo's top-left
  // coordinates where drawn.
  const double w = text_width + 44 * s;
  const double h = 38 * s;
  const double x = frame.width - w - 20 * s;
  const double y = 20 * s;
  // For 1280 × 720, the box lies 20 above the bottom and is 38 high, so its top is 720 - 20 - 38 =
  // 662.
  const double top = frame_height - y - h;

  rounded_rectangle(cr, x, top, w, h, 9 * s);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_set_source_rgba(cr, 0.08, 0.08, 0.08, 0.9);
  cairo_fill(cr);

  const double middle = frame_height - (y + h / 2);
  cairo_arc(cr, x + 12 * s + 4 * s, middle, 4 * s, 0, 2 * M_PI);
  cairo_set_source_rgba(cr, 1.0, 0.4, 0.16, 1.0);
  cairo_fill(cr);

  const double baseline = frame_height - (y + 12 * s);
  cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 1.0);
  // Pango places a layout by its top-left corner, so the distance down to its first baseline is
  // subtracted to put the letters on the wanted line.
  cairo_move_to(cr, x + 28 * s,
                baseline - static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE);
  pango_cairo_show_layout(cr, layout);

  g_object_unref(layout);
  cairo_destroy(cr);
  // The surface only borrows the frame's pixels. Flushing completes pending drawing before the
  // caller reads them.
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  if (badge) *badge = BadgeRect{x, top, w, h};
  return true;
}

}  // namespace corvalune::camera_shared
