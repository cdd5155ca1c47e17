/* The desktop's clipboard as another program sees it, for the window tests.
 *   clipboard read         prints the text the clipboard holds (nothing when it holds none)
 *   clipboard hold TEXT    owns the clipboard with TEXT, prints "ready" once it does, and keeps
 *                          it until its standard input closes, the way an editor that copied a
 *                          line keeps it for others to paste
 * With --primary first, the same for the primary selection (what is selected, pasted by a
 * middle press). Built by the window test that uses it. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer data) {
    (void)data;
    char buf[256];
    gsize n = 0;
    if ((cond & (G_IO_HUP | G_IO_ERR)) ||
        g_io_channel_read_chars(ch, buf, sizeof buf, &n, NULL) != G_IO_STATUS_NORMAL || n == 0) {
        gtk_main_quit();
        return FALSE;
    }
    return TRUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GdkAtom which = GDK_SELECTION_CLIPBOARD;
    if (argc > 1 && strcmp(argv[1], "--primary") == 0) {
        which = GDK_SELECTION_PRIMARY;
        argv++;
        argc--;
    }
    GtkClipboard* clipboard = gtk_clipboard_get(which);
    if (argc == 2 && strcmp(argv[1], "read") == 0) {
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        if (text) fputs(text, stdout);
        g_free(text);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "hold") == 0) {
        gtk_clipboard_set_text(clipboard, argv[2], -1);
        gtk_clipboard_store(clipboard);
        puts("ready");
        fflush(stdout);
        GIOChannel* in = g_io_channel_unix_new(0);
        g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);
        gtk_main();
        return 0;
    }
    fprintf(stderr, "usage: clipboard [--primary] read | clipboard [--primary] hold TEXT\n");
    return 2;
}
