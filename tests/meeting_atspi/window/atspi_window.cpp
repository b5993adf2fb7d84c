// A GTK window with one control, standing in for a meeting app's window in the accessibility tree tests.
//   meeting_atspi_window button|label <text> [disabled] [id=<accessible id>]
// It ends when its standard input ends, so a test that dies leaves no window behind.

#include <string_view>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

namespace {

gboolean input_ended(gint fd, GIOCondition, gpointer) {
  char buffer[64];
  if (::read(fd, buffer, sizeof buffer) > 0) return G_SOURCE_CONTINUE;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 3) return 2;
  const std::string_view kind = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Meeting controls");
  GtkWidget* control = kind == "label" ? gtk_label_new(argv[2]) : gtk_button_new_with_label(argv[2]);
  for (int i = 3; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "disabled") gtk_widget_set_sensitive(control, FALSE);
    if (option.starts_with("id="))
      atk_object_set_accessible_id(gtk_widget_get_accessible(control), argv[i] + 3);
  }
  gtk_container_add(GTK_CONTAINER(window), control);
  gtk_widget_show_all(window);
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), input_ended, nullptr);
  gtk_main();
  return 0;
}
