// SPDX-License-Identifier: Apache-2.0
// lightsctl: loads a lights module the way the platform's loader does and
// sends one or more lights a state given on the command line, or shows what
// the LED attributes that the module writes hold. For bringing up a board's
// LEDs, and for the tests and the demo. It goes onto the board beside the
// module, so it is built like the deliverables: it needs libc at run time
// (dlopen is in libdl on older C libraries) and no C++ runtime.
#include <hardware/lights.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Where the platform's loader looks after the board's own folder.
#define VENDOR_MODULE_DIR "/vendor/lib/hw"
#define SYSTEM_MODULE_DIR "/system/lib/hw"

const char usage_text[] = "Usage: lightsctl [-d DIR] [-v VARIANT] [STATE OPTIONS] LIGHT [[STATE OPTIONS] LIGHT]...\n"
                          "       lightsctl -m FILE [STATE OPTIONS] LIGHT [[STATE OPTIONS] LIGHT]...\n"
                          "       lightsctl [-d DIR] [-v VARIANT] status\n"
                          "       lightsctl -m FILE status\n"
                          "Loads a lights module as the platform's loader does, opens every LIGHT, then\n"
                          "sends each LIGHT in turn the state given by the options just before it.\n"
                          "All LIGHTs are set by this one process, so battery and notifications see\n"
                          "each other as under the lights service.\n"
                          "\n"
                          "Module (anywhere before the last LIGHT; -m goes with neither -d nor -v):\n"
                          "  -d, --dir DIR           look in DIR instead of the platform's folders; given\n"
                          "                          more than once, in each DIR in that order (default:\n"
                          "                          " LIGHTSCTL_MODULE_DIR ", then " VENDOR_MODULE_DIR "\n"
                          "                          and " SYSTEM_MODULE_DIR ")\n"
                          "  -v, --variant NAME      load lights.NAME.so, or where no folder holds it,\n"
                          "                          lights.default.so (default: " LIGHTSCTL_VARIANT ");\n"
                          "                          NAME has no '/'\n"
                          "  -m, --module FILE       load the file at path FILE instead (a name without\n"
                          "                          '/' is a file in the current folder)\n"
                          "State of the next LIGHT (each LIGHT starts again from the defaults):\n"
                          "  -c, --color ARGB        colour as hex AARRGGBB, e.g. ff00ff00 (default: ffffffff)\n"
                          "  -f, --flash MODE        none, timed, hardware or a number (default: none)\n"
                          "      --on MS             flash on time in ms (default: 0)\n"
                          "      --off MS            flash off time in ms (default: 0)\n"
                          "  -b, --brightness MODE   brightness mode as a number (default: 0)\n"
                          "  -h, --help              print this help and exit\n"
                          "\n"
                          "LIGHT: backlight, buttons, battery, notifications or attention.\n"
                          "Each LIGHT on the command line is set once. The first \"--\" ends the\n"
                          "options: every argument after it is a LIGHT. An option after the last LIGHT\n"
                          "is an error.\n"
                          "\n"
                          "Prints \"LIGHT: RESULT\" for each LIGHT set, RESULT being what the module\n"
                          "returned: 0, or a negative errno (this board's module returns 0 for all but\n"
                          "the backlight whatever became of the writes: \"lightsctl status\" shows\n"
                          "whether the LEDs can be written). The run stops at the first failure: when\n"
                          "the module does not load or a LIGHT does not open, no LIGHT is set; after a\n"
                          "failed set, the LIGHTs after it are not. A closed standard output stops\n"
                          "nothing: every LIGHT is still set.\n"
                          "\n"
                          "status loads the module in the same way, sets nothing, names the file it\n"
                          "loaded (the default, when no folder holds the variant's), and shows the six\n"
                          "LED attributes that the module exports as the ones it writes: for each,\n"
                          "its pointer's name and path, whether it exists, whether this user may\n"
                          "write it (a write-only open is tried, as the module opens it; nothing is\n"
                          "written) and what it holds, or why it cannot be read. It takes no state\n"
                          "options and no LIGHT.\n"
                          "\n"
                          "Exit status: 0 done; 1 no module was found, it did not load or was refused\n"
                          "(no HMI, wrong tag or id; for status, an attribute not exported), a LIGHT\n"
                          "did not open or set, standard output could not be written, or for status\n"
                          "an attribute is missing or not writable;\n"
                          "2 a command-line error (nothing loaded, nothing set).\n";

enum exit_status { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

const char *const platform_module_dirs[] = {LIGHTSCTL_MODULE_DIR, VENDOR_MODULE_DIR, SYSTEM_MODULE_DIR};

struct light_request {
    const char *light;
    light_state_t state;
    light_device_t *device;
};

constexpr light_state_t default_state = {0xFFFFFFFFu, LIGHT_FLASH_NONE, 0, 0, 0};

const char *const light_names[] = {LIGHT_ID_BACKLIGHT, LIGHT_ID_BUTTONS, LIGHT_ID_BATTERY, LIGHT_ID_NOTIFICATIONS,
                                   LIGHT_ID_ATTENTION};

// The module's exported pointers to the attributes it writes, in the order
// status shows them: the module is the one place that knows the board's
// paths, so status reads them from the module it loads.
const char *const attribute_symbols[] = {"LCD_BACKLIGHT_FILE", "BUTTON_FILE",    "AMBER_LED_FILE",
                                         "AMBER_BLINK_FILE",   "GREEN_LED_FILE", "GREEN_BLINK_FILE"};
constexpr int attribute_count = sizeof attribute_symbols / sizeof *attribute_symbols;

enum { opt_on = 256, opt_off };
const option long_options[] = {
    {"dir", required_argument, nullptr, 'd'},     {"variant", required_argument, nullptr, 'v'},
    {"module", required_argument, nullptr, 'm'},  {"color", required_argument, nullptr, 'c'},
    {"flash", required_argument, nullptr, 'f'},   {"on", required_argument, nullptr, opt_on},
    {"off", required_argument, nullptr, opt_off}, {"brightness", required_argument, nullptr, 'b'},
    {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
};

// Settings from the command line.
const char **module_dirs = nullptr;  // the folders searched, in order
int module_dir_count = 0;
const char *variant = LIGHTSCTL_VARIANT;
const char *module_file = nullptr;
light_request *requests = nullptr;  // one per LIGHT, argc at most
int request_count = 0;
bool status_wanted = false;

// The loaded module, and whether it is lights.default.so standing in for
// the variant's file, which no folder held.
void *module_handle = nullptr;
hw_module_t *module = nullptr;
bool default_instead = false;

// The first error met writing standard output, 0 while none.
int output_error = 0;

void flush_output()
{
    if (fflush(stdout) != 0 && output_error == 0)
        output_error = errno ? errno : EIO;
}

bool parse_int(const char *text, int *value)
{
    char *end;
    errno = 0;
    long number = strtol(text, &end, 10);
    if (errno || end == text || *end || number < INT_MIN || number > INT_MAX)
        return false;
    *value = static_cast<int>(number);
    return true;
}

bool parse_color(const char *text, unsigned int *color)
{
    if (text[0] == '#')
        ++text;
    else if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    size_t digits = strspn(text, "0123456789abcdefABCDEF");
    if (digits == 0 || digits > 8 || text[digits])
        return false;
    *color = static_cast<unsigned int>(strtoul(text, nullptr, 16));
    return true;
}

bool parse_flash(const char *text, int *mode)
{
    static const struct {
        const char *name;
        int mode;
    } modes[] = {{"none", LIGHT_FLASH_NONE}, {"timed", LIGHT_FLASH_TIMED}, {"hardware", LIGHT_FLASH_HARDWARE}};
    for (const auto &entry : modes) {
        if (strcmp(text, entry.name) == 0) {
            *mode = entry.mode;
            return true;
        }
    }
    return parse_int(text, mode);
}

bool known_light(const char *name)
{
    for (const char *known : light_names) {
        if (strcmp(name, known) == 0)
            return true;
    }
    return false;
}

__attribute__((format(printf, 1, 2))) int usage_error(const char *format, ...)
{
    fputs("lightsctl: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputs("\nTry 'lightsctl --help'.\n", stderr);
    return exit_usage;
}

// An option as the user wrote it, for messages: "-c" alone or in a group
// such as -bc, a long one without its value ("--col" for "--col=ff").
// arg is the argument getopt read it from.
struct spelling {
    int length;
    const char *text;
};

spelling spelled(const char *arg, int short_option)
{
    static char short_text[3] = "-?";
    if (strncmp(arg, "--", 2) == 0)
        return {static_cast<int>(strcspn(arg, "=")), arg};
    short_text[1] = static_cast<char>(short_option);
    return {2, short_text};
}

// getopt gives the same '?' for an unknown long option, an ambiguous
// abbreviation and a value given to --help; the message tells them apart.
int bad_long_option(const char *arg)
{
    const char *name = arg + 2;
    size_t length = strcspn(name, "=");
    char matches[128] = "";
    int count = 0;
    const char *match = nullptr;
    for (const option *entry = long_options; entry->name; ++entry) {
        if (strncmp(entry->name, name, length) == 0) {
            match = entry->name;
            snprintf(matches + strlen(matches), sizeof matches - strlen(matches), "%s--%s", count ? ", " : "",
                     entry->name);
            ++count;
        }
    }
    if (count == 1)
        return usage_error("option '--%s' takes no value", match);
    if (count > 1 && length > 0)
        return usage_error("ambiguous option '--%.*s' (%s)", static_cast<int>(length), name, matches);
    return usage_error("unknown option '--%.*s'", static_cast<int>(length), name);
}

// Fills the settings and the module's path; returns -1 to go on, else the
// exit status. Every LIGHT is checked here, before anything is loaded or set.
int parse_command_line(int argc, char **argv, char (&module_path)[PATH_MAX])
{
    requests = static_cast<light_request *>(calloc(static_cast<size_t>(argc), sizeof *requests));
    module_dirs = static_cast<const char **>(calloc(static_cast<size_t>(argc) + 3, sizeof *module_dirs));
    if (!requests || !module_dirs) {
        fputs("lightsctl: out of memory\n", stderr);
        return exit_failed;
    }
    bool variant_given = false, options_ended = false, state_given = false;
    light_state_t state = default_state;
    // The first option since the last LIGHT: the argument and what getopt
    // returned for it.
    const char *trailing_arg = nullptr;
    int trailing_option = 0;
    opterr = 0;
    while (optind < argc) {
        const char *arg = argv[optind];
        // Handled here, not by getopt, which would take every later "--"
        // as the end of the options again.
        if (!options_ended && strcmp(arg, "--") == 0) {
            options_ended = true;
            ++optind;
            continue;
        }
        int option = options_ended ? -1 : getopt_long(argc, argv, "+:d:v:m:c:f:b:h", long_options, nullptr);
        if (option == -1) {  // a LIGHT: it takes the state gathered so far
            const char *light = argv[optind++];
            if (strcmp(light, "status") == 0) {
                if (request_count > 0 || state_given || optind < argc)
                    return usage_error("status takes no LIGHT and no state options");
                status_wanted = true;
                trailing_arg = nullptr;
                continue;
            }
            if (!known_light(light))
                return usage_error("unknown light '%s' (backlight, buttons, battery, notifications or attention)",
                                   light);
            requests[request_count++] = {light, state, nullptr};
            state = default_state;
            trailing_arg = nullptr;
            continue;
        }
        if (!trailing_arg) {
            trailing_arg = arg;
            trailing_option = option;
        }
        spelling name = spelled(arg, option == '?' || option == ':' ? optopt : option);
        switch (option) {
        case 'd': module_dirs[module_dir_count++] = optarg; break;
        case 'v':
            variant = optarg;
            variant_given = true;
            break;
        case 'm': module_file = optarg; break;
        case 'c':
            if (!parse_color(optarg, &state.color))
                return usage_error("bad colour '%s' (hex AARRGGBB)", optarg);
            break;
        case 'f':
            if (!parse_flash(optarg, &state.flashMode))
                return usage_error("bad flash mode '%s'", optarg);
            break;
        case opt_on:
            if (!parse_int(optarg, &state.flashOnMS))
                return usage_error("bad on time '%s'", optarg);
            break;
        case opt_off:
            if (!parse_int(optarg, &state.flashOffMS))
                return usage_error("bad off time '%s'", optarg);
            break;
        case 'b':
            if (!parse_int(optarg, &state.brightnessMode))
                return usage_error("bad brightness mode '%s'", optarg);
            break;
        case 'h': fputs(usage_text, stdout); return exit_ok;
        case ':': return usage_error("option '%.*s' needs a value", name.length, name.text);
        default:
            if (name.text == arg)
                return bad_long_option(arg);
            return usage_error("unknown option '%.*s'", name.length, name.text);
        }
        if (option == 'c' || option == 'f' || option == opt_on || option == opt_off || option == 'b')
            state_given = true;
        if ((option == 'd' || option == 'v' || option == 'm') && !*optarg)
            return usage_error("option '%.*s' needs a non-empty value", name.length, name.text);
        // A variant is part of a file name; a '/' would lead out of the folder.
        if (option == 'v' && strchr(optarg, '/'))
            return usage_error("a variant is a name, not a path: '%s'", optarg);
    }
    if (module_file && (variant_given || module_dir_count > 0))
        return usage_error("-m names the module file; -d and -v do not go with it");
    if (request_count == 0 && !status_wanted)
        return usage_error("no LIGHT given");
    if (trailing_arg) {
        spelling name = spelled(trailing_arg, trailing_option);
        return usage_error("option '%.*s' comes after the last LIGHT", name.length, name.text);
    }
    if (module_dir_count == 0) {
        for (const char *dir : platform_module_dirs) {
            bool listed = false;
            for (int i = 0; i < module_dir_count; ++i)
                listed = listed || strcmp(module_dirs[i], dir) == 0;
            if (!listed)
                module_dirs[module_dir_count++] = dir;
        }
    }
    if (module_file) {
        // A name without '/' would send dlopen searching the library path.
        int length =
            snprintf(module_path, sizeof module_path, "%s%s", strchr(module_file, '/') ? "" : "./", module_file);
        if (length < 0 || static_cast<size_t>(length) >= sizeof module_path)
            return usage_error("module path too long");
    }
    return -1;
}

// As the platform's loader: lights.VARIANT.so in each folder in turn, then
// lights.default.so in each. The first file there is the module, whether it
// loads or not; when there is none, every path tried is named.
bool find_module(char (&module_path)[PATH_MAX])
{
    const char *const names[] = {variant, "default"};
    int name_count = strcmp(variant, "default") == 0 ? 1 : 2;
    for (int name = 0; name < name_count; ++name) {
        for (int dir = 0; dir < module_dir_count; ++dir) {
            int length = snprintf(module_path, sizeof module_path, "%s/lights.%s.so", module_dirs[dir], names[name]);
            if (length > 0 && static_cast<size_t>(length) < sizeof module_path && access(module_path, F_OK) == 0) {
                default_instead = name > 0;
                return true;
            }
        }
    }
    fprintf(stderr, "lightsctl: no lights module found for variant \"%s\" (-v NAME looks for another); tried", variant);
    for (int name = 0; name < name_count; ++name) {
        for (int dir = 0; dir < module_dir_count; ++dir)
            fprintf(stderr, "%s %s/lights.%s.so", name + dir ? "," : "", module_dirs[dir], names[name]);
    }
    fputc('\n', stderr);
    return false;
}

bool load_module(const char *path)
{
    module_handle = dlopen(path, RTLD_NOW);
    if (!module_handle) {
        fprintf(stderr, "lightsctl: cannot load module: %s\n", dlerror());
        return false;
    }
    module = static_cast<hw_module_t *>(dlsym(module_handle, "HMI"));
    if (!module) {
        fprintf(stderr, "lightsctl: %s: no HMI symbol\n", path);
        return false;
    }
    if (module->tag != HARDWARE_MODULE_TAG) {
        fprintf(stderr, "lightsctl: %s: module tag is 0x%08X, not 0x%08X\n", path,
                static_cast<unsigned int>(module->tag), static_cast<unsigned int>(HARDWARE_MODULE_TAG));
        return false;
    }
    if (!module->id || strcmp(module->id, "lights") != 0) {
        fprintf(stderr, "lightsctl: %s: module id is \"%s\", not \"lights\"\n", path,
                module->id ? module->id : "(null)");
        return false;
    }
    if (!module->methods || !module->methods->open) {
        fprintf(stderr, "lightsctl: %s: module has no open method\n", path);
        return false;
    }
    return true;
}

// Every LIGHT is opened before the first is set, so a light the module
// refuses leaves every LED as it was.
bool open_lights()
{
    for (int i = 0; i < request_count; ++i) {
        light_request &request = requests[i];
        hw_device_t *device = nullptr;
        int result = module->methods->open(module, request.light, &device);
        if (result != 0) {
            fprintf(stderr, "lightsctl: cannot open light \"%s\": %s (%d)\n", request.light, strerror(-result), result);
            return false;
        }
        if (!device) {
            fprintf(stderr, "lightsctl: opening light \"%s\" gave no device\n", request.light);
            return false;
        }
        request.device = reinterpret_cast<light_device_t *>(device);
    }
    return true;
}

bool set_light(const light_request &request)
{
    int result = request.device->set_light(request.device, &request.state);
    printf("%s: %d\n", request.light, result);
    flush_output();  // a watcher sees each result as its light changes
    if (result != 0) {
        fprintf(stderr, "lightsctl: setting light \"%s\" failed: %s (%d)\n", request.light, strerror(-result), result);
        return false;
    }
    return true;
}

void close_lights()
{
    for (int i = 0; i < request_count; ++i) {
        hw_device_t *device = requests[i].device ? &requests[i].device->common : nullptr;
        if (device && device->close)
            device->close(device);
    }
}

// What an attribute holds, quoted, with one trailing newline left out and
// anything unprintable escaped; what does not fit is shown as "...".
void print_held(const char *text, size_t length, bool more)
{
    if (length > 0 && text[length - 1] == '\n' && !more)
        --length;
    putchar('"');
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c >= 0x20 && c < 0x7F)
            putchar(c);
        else
            printf("\\x%02x", c);
    }
    fputs(more ? "\"..." : "\"", stdout);
}

// One line per attribute the loaded module exports; false when one is not
// exported, missing or not writable. "Writable" is what the module needs: a
// write-only open, tried here without writing. access(W_OK) says yes to
// root, whom the kernel still refuses a read-only attribute. O_NONBLOCK: a
// FIFO left in an attribute's place must not hold the run.
bool show_status(const char *module_path)
{
    const char *paths[attribute_count];
    for (int i = 0; i < attribute_count; ++i) {
        auto *pointer = static_cast<const char *const *>(dlsym(module_handle, attribute_symbols[i]));
        if (!pointer || !*pointer) {
            fprintf(stderr, "lightsctl: %s: no %s symbol\n", module_path, attribute_symbols[i]);
            return false;
        }
        paths[i] = *pointer;
    }
    // What was loaded first: a variant's file may be missing, and the
    // loader's fallback then loads another board's module.
    printf("module %s: id \"%s\", name \"%s\", version %d.%d%s%s%s\n", module_path, module->id,
           module->name ? module->name : "(none)", module->version_major, module->version_minor,
           default_instead ? "; the default, as no folder holds lights." : "", default_instead ? variant : "",
           default_instead ? ".so" : "");
    bool usable = true;
    for (int i = 0; i < attribute_count; ++i) {
        const char *path = paths[i];
        // The pointer's name first: whoever reads these lines pairs each
        // path with its attribute by name, never by its place in the list.
        printf("%s %s: ", attribute_symbols[i], path);
        struct stat info;
        if (stat(path, &info) != 0) {
            int error = errno;
            if (error == ENOENT)
                puts("missing");
            else
                printf("cannot be looked up (%s)\n", strerror(error));
            usable = false;
            flush_output();
            continue;
        }
        fputs("exists, ", stdout);
        int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            fputs("writable, ", stdout);
        } else {
            printf("not writable (%s), ", strerror(errno));
            usable = false;
        }
        char held[64];
        ssize_t length = -1;
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            length = read(fd, held, sizeof held);
            int error = errno;
            close(fd);
            errno = error;
        }
        if (length < 0) {
            printf("cannot be read (%s)\n", strerror(errno));
        } else {
            fputs("holds ", stdout);
            print_held(held, static_cast<size_t>(length), static_cast<size_t>(length) == sizeof held);
            putchar('\n');
        }
        flush_output();
    }
    return usable;
}

// Sets every LIGHT in turn, up to the first that fails.
int set_lights()
{
    for (int i = 0; i < request_count; ++i) {
        if (!set_light(requests[i]))
            return exit_failed;
    }
    return exit_ok;
}

// The exit status, once standard output is known to have been written.
int finish(int status)
{
    flush_output();
    if (output_error != 0) {
        fprintf(stderr, "lightsctl: cannot write to standard output: %s\n", strerror(output_error));
        if (status == exit_ok)
            status = exit_failed;
    }
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    // A reader that goes away must not end the run between two lights: the
    // writes fail instead, every light is still set, and the status says so.
    signal(SIGPIPE, SIG_IGN);

    char module_path[PATH_MAX];
    int status = parse_command_line(argc, argv, module_path);
    if (status < 0) {
        status = exit_failed;
        if ((module_file || find_module(module_path)) && load_module(module_path)) {
            if (status_wanted)
                status = show_status(module_path) ? exit_ok : exit_failed;
            else if (open_lights())
                status = set_lights();
        }
    }

    close_lights();
    if (module_handle)
        dlclose(module_handle);
    free(requests);
    free(module_dirs);
    return finish(status);
}
