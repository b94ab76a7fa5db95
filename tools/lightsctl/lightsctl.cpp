// lightsctl: loads a lights module the way the platform's loader does and
// sends one or more lights a state given on the command line. For bringing
// up a board's LEDs, and for the tests and the demo.
#include <hardware/lights.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <getopt.h>
#include <string>
#include <vector>

namespace {

// The defaults in the help are the LIGHTSCTL_MODULE_DIR and LIGHTSCTL_VARIANT build macros, joined
// into the text at compile time, so the help shows the same defaults the tool uses.
const char usage_text[] =
    "Usage: lightsctl [-d DIR] [-v VARIANT | -m FILE] [STATE OPTIONS] LIGHT [[STATE OPTIONS] LIGHT]...\n"
    "Loads a lights module as the platform's loader does, opens each LIGHT and\n"
    "sends it one state. All LIGHTs are set in order by this one process, so\n"
    "battery and notifications see each other as under the lights service.\n"
    "\n"
    "Module:\n"
    "  -d, --dir DIR           module directory (default: " LIGHTSCTL_MODULE_DIR ")\n"
    "  -v, --variant NAME      load DIR/lights.NAME.so (default: " LIGHTSCTL_VARIANT ")\n"
    "  -m, --module FILE       load FILE instead\n"
    "State of the next LIGHT (each LIGHT starts again from the defaults):\n"
    "  -c, --color ARGB        colour as hex AARRGGBB, e.g. ff00ff00 (default: ffffffff)\n"
    "  -f, --flash MODE        none, timed, hardware or a number (default: none)\n"
    "      --on MS             flash on time in ms (default: 0)\n"
    "      --off MS            flash off time in ms (default: 0)\n"
    "  -b, --brightness MODE   brightness mode as a number (default: 0)\n"
    "  -h, --help              print this help and exit\n"
    "\n"
    "LIGHT: backlight, buttons, battery, notifications or attention.\n"
    "Prints \"LIGHT: RESULT\" per light. Exit status 0, 1 when loading the module,\n"
    "its tag or id, an open or a set fails, 2 for a command-line error.\n";

// parse_command_line returns -1 to mean "go on", so these non-negative values can be told apart
// from it in main.
enum exit_status { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

// light points into argv, so it stays valid for the whole run without a copy.
struct light_request {
    const char *light;
    light_state_t state;
};

// Opaque white with no flash. Each LIGHT starts from this state, and options apply only to the
// next LIGHT.
constexpr light_state_t default_state = {0xFFFFFFFFu, LIGHT_FLASH_NONE, 0, 0, 0};

// Settings from the command line.
const char *module_dir = LIGHTSCTL_MODULE_DIR;
const char *variant = LIGHTSCTL_VARIANT;
const char *module_file = nullptr;
std::vector<light_request> requests;

// The loaded module.
void *module_handle = nullptr;
// Points into the loaded library's data, so it is valid only until main calls dlclose on
// module_handle.
hw_module_t *module = nullptr;
std::string module_path;

// Accepts only a whole decimal number that fits in an int. For example, "12ms" fails on *end, ""
// fails on end == text, and a value past INT_MAX fails the range check.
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

// A '#' or "0x" prefix is allowed, followed by one to eight hex digits. Fewer digits pad with
// leading zeros, so "ff00" gives 0x0000FF00, which has alpha 0. Eight digits always fit in the
// unsigned result.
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

// Names are tried first, and any other int is taken as it is, so "1" and "timed" give the same
// mode.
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

// format must hold exactly one %s. Fixed messages pass "%s" with the text as the argument, so the
// text is never read as a format.
int usage_error(const char *format, const char *what)
{
    fputs("lightsctl: ", stderr);
    fprintf(stderr, format, what);
    fputs("\nTry 'lightsctl --help'.\n", stderr);
    return exit_usage;
}

// Fills the settings; returns -1 to go on, else the exit status.
int parse_command_line(int argc, char **argv)
{
    // Starting at 256 keeps these long-only options clear of every short option letter.
    enum { opt_on = 256, opt_off };
    static const option options[] = {
        {"dir", required_argument, nullptr, 'd'},   {"variant", required_argument, nullptr, 'v'},
        {"module", required_argument, nullptr, 'm'}, {"color", required_argument, nullptr, 'c'},
        {"flash", required_argument, nullptr, 'f'}, {"on", required_argument, nullptr, opt_on},
        {"off", required_argument, nullptr, opt_off}, {"brightness", required_argument, nullptr, 'b'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
    };
    bool dir_or_variant = false;
    light_state_t state = default_state;
    // With opterr off and ':' at the start of the optstring, getopt_long prints nothing and
    // returns ':' for a missing value. The '+' stops it from permuting, so options stay tied to
    // the LIGHT that follows them.
    opterr = 0;
    while (optind < argc) {
        int option = getopt_long(argc, argv, "+:d:v:m:c:f:b:h", options, nullptr);
        // For example, "-c ff0000ff battery notifications" gives battery blue and leaves
        // notifications with the default white.
        if (option == -1) {  // a LIGHT: it takes the state gathered so far
            requests.push_back({argv[optind++], state});
            state = default_state;
            continue;
        }
        switch (option) {
        case 'd': module_dir = optarg; dir_or_variant = true; break;
        case 'v': variant = optarg; dir_or_variant = true; break;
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
        // optind has already moved past the option, so argv[optind - 1] is the word just read.
        case ':': return usage_error("option '%s' needs a value", argv[optind - 1]);
        default: return usage_error("unknown option '%s'", argv[optind - 1]);
        }
    }
    // This is checked after the loop, because -m may come before or after -d and -v.
    if (module_file && dir_or_variant)
        return usage_error("%s", "-m names the module file; -d and -v do not go with it");
    if (requests.empty())
        return usage_error("%s", "no LIGHT given");
    return -1;
}

bool load_module()
{
    // For example, "-d /tmp -v board" loads /tmp/lights.board.so. module_path is a global so that
    // path stays valid.
    module_path = module_file ? module_file : std::string(module_dir) + "/lights." + variant + ".so";
    const char *path = module_path.c_str();
    // RTLD_NOW resolves every symbol now, so an unresolved one fails here instead of during a
    // later call.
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
    // The checks run in order: symbol, tag, id, then method. Each fake test module fails at
    // exactly one of them.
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

bool send(const light_request &request)
{
    hw_device_t *device = nullptr;
    // Failures are negative errno values, so strerror takes -result.
    int result = module->methods->open(module, request.light, &device);
    if (result != 0) {
        fprintf(stderr, "lightsctl: cannot open light \"%s\": %s (%d)\n", request.light, strerror(-result), result);
        return false;
    }
    if (!device) {
        fprintf(stderr, "lightsctl: opening light \"%s\" gave no device\n", request.light);
        return false;
    }
    // This cast is valid only because light_device_t begins with its hw_device_t.
    auto *light = reinterpret_cast<light_device_t *>(device);
    result = light->set_light(light, &request.state);
    // The result line is printed before the check, so it appears even when the set fails. The
    // flush keeps stdout in order with the messages on stderr.
    printf("%s: %d\n", request.light, result);
    fflush(stdout);
    // The device is closed whatever set_light returned.
    device->close(device);
    if (result != 0) {
        fprintf(stderr, "lightsctl: setting light \"%s\" failed: %s (%d)\n", request.light, strerror(-result), result);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    int status = parse_command_line(argc, argv);
    if (status >= 0)
        return status;

    // The status starts as failed, so a module that does not load exits with 1.
    status = exit_failed;
    if (load_module()) {
        status = exit_ok;
        for (const light_request &request : requests) {
            // Sending stops at the first failure, and later LIGHTs are not sent.
            if (!send(request)) {
                status = exit_failed;
                break;
            }
        }
    }

    // The handle is also set when a later check in load_module failed, so that library is closed
    // too.
    if (module_handle)
        dlclose(module_handle);
    return status;
}
