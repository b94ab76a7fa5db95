// SPDX-License-Identifier: Apache-2.0
// The lights module on the emulated board's kernel (board.sh): loads it as the
// platform does, keeps the four LED lights open for the whole run, as the
// lights service does, and for each row of the table makes set calls, then
// compares what the kernel's LED class and the GPIO lines show. The saved
// battery and notification states carry over from row to row.
// Usage: lights_board_rows MODULE
#include <hardware/lights.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Only board.sh puts this on the kernel command line: the program drives
// whatever /sys/class/leds it finds, and must not drive a real board's.
const char board_marker[] = "ledhal_test_board=1";

// A row's unused calls are zero: no light.
enum light_index { none, backlight, buttons, battery, notifications, light_count };
const char *const light_names[light_count] = {nullptr, LIGHT_ID_BACKLIGHT, LIGHT_ID_BUTTONS, LIGHT_ID_BATTERY,
                                              LIGHT_ID_NOTIFICATIONS};

// The board's LEDs as its device tree wires them: the PL061's output lines in
// line order, each labelled with its LED's name by the LED driver. The third
// takes the indicator's blink writes.
const int led_count = 4, blinking_led = 2;

struct led {
    char name[24];
    int line;
    char level[3];  // "hi" or "lo"
};

const int steady = LIGHT_FLASH_NONE, timed = LIGHT_FLASH_TIMED, hardware = LIGHT_FLASH_HARDWARE;

struct set_call {
    int light;
    unsigned int color;
    int flash;
};

// Every set on this board returns 0: its only missing attributes are the
// blink ones, and the indicator does not report their failures.
struct row {
    const char *title;
    set_call calls[4];
    // Expected brightness of each LED in line order. The kernel clamps to
    // max_brightness 1, and every line is active high: each GPIO line must be
    // high exactly when its LED reads 1.
    const char *lit;
    // The module's whole log output during the row, and what the row shows
    // that its title does not say; a %s in either is the third LED's name.
    const char *logged;
    const char *note;
};

const char blink_missing[] = "E/lights: write_int failed to open /sys/class/leds/%s/blink\n";

// A flash is a blink write, which fails on this board and leaves the LED at
// its level; the notes say so where a row's title would promise a flash.
const char blink_1_not_shown[] = "%s blink 1 not shown (no blink attribute)";
const char blink_4_not_shown[] = "%s blink 4 not shown (no blink attribute)";

// The steps of scripts/demo-lights.sh, then steady notifications and a
// flashing battery beside and without a notification.
const row rows[] = {
    {"backlight white", {{backlight, 0xffffffff, steady}}, "1000", "", ""},
    {"backlight dimmed grey", {{backlight, 0xff404040, steady}}, "1000", "", ""},
    {"buttons on", {{buttons, 0xffffffff, steady}}, "1100", "", ""},
    {"battery charging (red, steady)", {{battery, 0xffff0000, steady}}, "1110", "", ""},
    // No blink attribute: logged, and the LED keeps its last level.
    {"battery low (red, flashing)",
     {{battery, 0xffff0000, timed}},
     "1110",
     blink_missing,
     "%s blink 4 not shown (no blink attribute), its failed open logged"},
    {"battery full (green, steady)", {{battery, 0xff00ff00, steady}}, "1101", "", ""},
    // Only the first failed open in the process is logged.
    {"battery full + notification (blue, flashing)",
     {{notifications, 0xff0000ff, timed}},
     "1101",
     "",
     blink_1_not_shown},
    {"charging + notification",
     {{battery, 0xffff0000, steady}, {notifications, 0xff0000ff, timed}},
     "1101",
     "",
     blink_4_not_shown},
    {"full + notification",
     {{battery, 0xff00ff00, steady}, {notifications, 0xffffffff, hardware}},
     "1101",
     "",
     blink_1_not_shown},
    {"all off",
     {{battery, 0, steady}, {notifications, 0, steady}, {buttons, 0, steady}, {backlight, 0, steady}},
     "0000",
     "",
     ""},
    {"notification red (steady)", {{notifications, 0xffff0000, steady}}, "0010", "", ""},
    {"notification yellow (steady)", {{notifications, 0xffffff00, steady}}, "0011", "", ""},
    {"notification blue (steady) shows green", {{notifications, 0xff0000ff, steady}}, "0001", "", ""},
    {"battery low beside the notification", {{battery, 0xffff0000, timed}}, "0001", "", blink_4_not_shown},
    // The fourth LED's write after the failed blink write is still made.
    {"notification off: battery low alone", {{notifications, 0, steady}}, "0000", "", blink_4_not_shown},
};

bool on_test_board()
{
    char cmdline[4096];
    int fd = open("/proc/cmdline", O_RDONLY);
    ssize_t length = fd < 0 ? -1 : read(fd, cmdline, sizeof cmdline - 1);
    if (fd >= 0)
        close(fd);
    if (length <= 0)
        return false;
    cmdline[length] = '\0';
    for (char *word = strtok(cmdline, " \n"); word; word = strtok(nullptr, " \n")) {
        if (strcmp(word, board_marker) == 0)
            return true;
    }
    return false;
}

// Reads a whole small file into buffer; false when it cannot.
bool read_text(const char *path, char *buffer, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    size_t used = 0;
    ssize_t got;
    while (used < size - 1 && (got = read(fd, buffer + used, size - 1 - used)) > 0)
        used += static_cast<size_t>(got);
    close(fd);
    buffer[used] = '\0';
    return true;
}

// What the LED's brightness attribute reads, without its newline; "?" when
// it cannot be read.
void brightness_of(const char *led, char (&text)[8])
{
    char path[160];
    snprintf(path, sizeof path, "/sys/class/leds/%s/brightness", led);
    if (!read_text(path, text, sizeof text))
        strcpy(text, "?");
    text[strcspn(text, "\n")] = '\0';
}

// The board's LEDs as debugfs shows the PL061's output lines, and how many
// it found; those it did not find stay nameless at "--".
int read_leds(led (&leds)[led_count])
{
    static char gpio[8192];
    for (led &l : leds)
        l = {"", -1, "--"};
    const char *chip = read_text("/sys/kernel/debug/gpio", gpio, sizeof gpio) ? strstr(gpio, "pl061") : nullptr;
    const char *header = chip;
    while (header && header > gpio && header[-1] != '\n')
        --header;
    int base;
    if (!header || sscanf(header, "gpiochip%*d: GPIOs %d-", &base) != 1)
        return 0;
    const char *next_chip = strstr(chip, "\ngpiochip");
    int count = 0;
    for (const char *line = strstr(chip, "\n gpio-"); line && (!next_chip || line < next_chip);
         line = strstr(line + 1, "\n gpio-")) {
        led found;
        char direction[4];
        if (sscanf(line, " gpio-%d (%*[^|]|%23[^ )] ) %3s %2s", &found.line, found.name, direction, found.level) != 4 ||
            strcmp(direction, "out") != 0)
            continue;
        found.line -= base;
        if (count < led_count)
            leds[count] = found;
        ++count;
    }
    return count;
}

// Runs a row's calls with standard error caught in a pipe, so the module's
// log lines (liblog writes them there) end up in logged.
bool run_calls(light_device_t *const devices[], const row &r, char *results, size_t results_size, char *logged,
               size_t logged_size)
{
    logged[0] = '\0';
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        snprintf(results, results_size, "no pipe");
        return false;
    }
    int saved = dup(STDERR_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[1]);
    results[0] = '\0';
    bool all_zero = true;
    for (const set_call &call : r.calls) {
        if (call.light == none)
            break;
        light_state_t state = {call.color, call.flash, 0, 0, 0};
        int result = devices[call.light]->set_light(devices[call.light], &state);
        all_zero = all_zero && result == 0;
        size_t used = strlen(results);
        snprintf(results + used, results_size - used, "%s%d", used ? " " : "", result);
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    size_t used = 0;
    ssize_t got;
    while (used < logged_size - 1 && (got = read(pipe_fds[0], logged + used, logged_size - 1 - used)) > 0)
        used += static_cast<size_t>(got);
    logged[used] = '\0';
    close(pipe_fds[0]);
    return all_zero;
}

// Prints text with its line ends as \n, so a FAIL line stays one line.
void print_escaped(const char *text)
{
    for (; *text; ++text) {
        if (*text == '\n')
            fputs("\\n", stdout);
        else
            putchar(*text);
    }
}

// Checks one row after its calls; prints its table line and any FAIL lines.
bool check_row(int number, light_device_t *const devices[], const row &r)
{
    char results[32], logged[512], lit[led_count][8], all_lit[led_count * 8] = "", note[96], expected_log[96];
    led leds[led_count];
    bool returned_zero = run_calls(devices, r, results, sizeof results, logged, sizeof logged);
    read_leds(leds);
    for (int i = 0; i < led_count; ++i) {
        brightness_of(leds[i].name, lit[i]);
        strcat(all_lit, lit[i]);
    }
    snprintf(note, sizeof note, r.note, leds[blinking_led].name);
    snprintf(expected_log, sizeof expected_log, r.logged, leds[blinking_led].name);

    printf("%2d %-44s %-8s %-4s %s %s %s %s%s%s\n", number, r.title, results, all_lit, leds[0].level, leds[1].level,
           leds[2].level, leds[3].level, *note ? "  " : "", note);
    // Each logged line on a line of its own under the row.
    for (const char *line = logged; *line;) {
        size_t length = strcspn(line, "\n");
        printf("   logged: %.*s\n", static_cast<int>(length), line);
        line += length + (line[length] == '\n' ? 1 : 0);
    }
    bool ok = true;
    if (!returned_zero) {
        printf("FAIL row %d \"%s\": set results %s, expected all 0\n", number, r.title, results);
        ok = false;
    }
    for (int i = 0; i < led_count; ++i) {
        const char expected[2] = {r.lit[i], '\0'};
        const char *level = r.lit[i] == '1' ? "hi" : "lo";
        if (strcmp(lit[i], expected) != 0 || strcmp(leds[i].level, level) != 0) {
            printf("FAIL row %d \"%s\": %s brightness %s and GPIO line %d %s, expected %s and %s\n", number, r.title,
                   leds[i].name, lit[i], leds[i].line, leds[i].level, expected, level);
            ok = false;
        }
    }
    if (strcmp(logged, expected_log) != 0) {
        printf("FAIL row %d \"%s\": logged \"", number, r.title);
        print_escaped(logged);
        fputs("\", expected \"", stdout);
        print_escaped(expected_log);
        puts("\"");
        ok = false;
    }
    fflush(stdout);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fputs("Usage: lights_board_rows MODULE\n", stderr);
        return 2;
    }
    if (!on_test_board()) {
        fprintf(stderr,
                "lights_board_rows: refusing to run: %s is not on the kernel command line, so this is not"
                " the emulated test board, and its LEDs are not ours to drive\n",
                board_marker);
        return 2;
    }

    void *handle = dlopen(argv[1], RTLD_NOW);
    auto *module = handle ? static_cast<hw_module_t *>(dlsym(handle, "HMI")) : nullptr;
    if (!module || module->tag != HARDWARE_MODULE_TAG || !module->id || strcmp(module->id, "lights") != 0) {
        printf("FAIL loading %s: %s\n", argv[1],
               handle ? "no HMI with the hardware-module tag and id \"lights\"" : dlerror());
        return 1;
    }
    light_device_t *devices[light_count] = {};
    for (int i = backlight; i < light_count; ++i) {
        hw_device_t *device = nullptr;
        int result = module->methods->open(module, light_names[i], &device);
        if (result != 0 || !device) {
            printf("FAIL opening light \"%s\": %d\n", light_names[i], result);
            return 1;
        }
        devices[i] = reinterpret_cast<light_device_t *>(device);
    }

    led leds[led_count];
    int found = read_leds(leds);
    fputs("The board's LEDs by GPIO line:", stdout);
    for (int i = 0; i < found && i < led_count; ++i)
        printf("%s %s %d", i ? "," : "", leds[i].name, leds[i].line);
    putchar('\n');
    printf("%2s %-44s %-8s %-4s %-11s  %s\n", "", "row (one process, lights kept open)", "results", "LEDs", "GPIO",
           "note, then what the module logged");
    int number = 0, failed = 0;
    for (const row &r : rows)
        failed += check_row(++number, devices, r) ? 0 : 1;
    puts("Blink values: 1 flashes an LED, 4 is the battery's (a red one flashing, or a red or yellow one beside a\n"
         "notification); how each blinks is the LED driver's. This board has no blink attribute: the write fails\n"
         "and the LED keeps its level; the module logs only the first failed open in the process, and the set "
         "still returns 0.");
    printf("%d rows, %d failed\n", number, failed);

    for (int i = backlight; i < light_count; ++i)
        devices[i]->common.close(&devices[i]->common);
    dlclose(handle);
    return failed ? 1 : 0;
}
