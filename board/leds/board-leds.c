// SPDX-License-Identifier: GPL-2.0-only
/*
 * The emulated board's LED driver, standing in for a phone's vendor LED
 * driver (GPL: it is built against the kernel's LED class). Each child of
 * its device tree node is an LED-class device named by its label, with
 * max_brightness 255 and the attributes the lights module writes:
 *   brightness  0 to 255; the LED's GPIO line is high while it is above 0.
 *               0 also ends a blink, as the LED core does.
 *   blink       write-only: 0 stops blinking, 1 and 4 blink the line in
 *               one of two rhythms, 1 at 500 ms on / 500 ms off, 4 at
 *               250 ms on / 1750 ms off; anything else is refused.
 *   blinking    read-only: the rhythm the LED blinks in, 0 when steady.
 */
#include <linux/gpio/consumer.h>
#include <linux/leds.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/property.h>
#include <linux/timer.h>

struct board_led {
    struct led_classdev cdev;
    struct gpio_desc *gpio;
    struct timer_list timer;
    struct mutex lock; /* brightness and blink writes */
    int blink;         /* the rhythm, 0 while steady */
    bool lit;          /* the line's level while blinking */
};

static const struct {
    int value;
    unsigned int on_ms, off_ms;
} rhythms[] = {{1, 500, 500}, {4, 250, 1750}};

static unsigned int phase_ms(int blink, bool lit)
{
    size_t i;

    for (i = 0; i < ARRAY_SIZE(rhythms); i++)
        if (rhythms[i].value == blink)
            return lit ? rhythms[i].on_ms : rhythms[i].off_ms;
    return 0;
}

static void board_led_tick(struct timer_list *t)
{
    struct board_led *led = from_timer(led, t, timer);
    int blink = READ_ONCE(led->blink);

    if (!blink)
        return;
    led->lit = !led->lit;
    gpiod_set_value(led->gpio, led->lit);
    mod_timer(&led->timer, jiffies + msecs_to_jiffies(phase_ms(blink, led->lit)));
}

/* Back to steady: the line follows the brightness. Called with the lock held. */
static void board_led_steady(struct board_led *led)
{
    WRITE_ONCE(led->blink, 0);
    del_timer_sync(&led->timer);
    gpiod_set_value(led->gpio, led->cdev.brightness > 0);
}

static int board_led_set(struct led_classdev *cdev, enum led_brightness value)
{
    struct board_led *led = container_of(cdev, struct board_led, cdev);

    mutex_lock(&led->lock);
    if (value == LED_OFF || !led->blink)
        board_led_steady(led);
    mutex_unlock(&led->lock);
    return 0;
}

static struct board_led *led_of(struct device *dev)
{
    return container_of(dev_get_drvdata(dev), struct board_led, cdev);
}

static ssize_t blink_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
    struct board_led *led = led_of(dev);
    int blink, ret = kstrtoint(buf, 10, &blink);

    if (ret)
        return ret;
    if (blink && !phase_ms(blink, true))
        return -EINVAL;
    mutex_lock(&led->lock);
    board_led_steady(led);
    if (blink) {
        led->lit = true;
        gpiod_set_value(led->gpio, 1);
        WRITE_ONCE(led->blink, blink);
        mod_timer(&led->timer, jiffies + msecs_to_jiffies(phase_ms(blink, true)));
    }
    mutex_unlock(&led->lock);
    return size;
}
static DEVICE_ATTR_WO(blink);

static ssize_t blinking_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", READ_ONCE(led_of(dev)->blink));
}
static DEVICE_ATTR_RO(blinking);

static struct attribute *board_led_attrs[] = {&dev_attr_blink.attr, &dev_attr_blinking.attr, NULL};
ATTRIBUTE_GROUPS(board_led);

/* Runs after the LED is unregistered (devm actions run in reverse). */
static void board_led_stop(void *data)
{
    struct board_led *led = data;

    WRITE_ONCE(led->blink, 0);
    del_timer_sync(&led->timer);
}

static int board_leds_probe(struct platform_device *pdev)
{
    struct device *dev = &pdev->dev;
    struct fwnode_handle *child;
    int ret;

    device_for_each_child_node(dev, child)
    {
        struct board_led *led = devm_kzalloc(dev, sizeof(*led), GFP_KERNEL);
        const char *label;

        ret = -ENOMEM;
        if (!led)
            goto fail;
        if (fwnode_property_read_string(child, "label", &label))
            label = fwnode_get_name(child);
        led->gpio = devm_fwnode_gpiod_get(dev, child, NULL, GPIOD_OUT_LOW, label);
        ret = PTR_ERR_OR_ZERO(led->gpio);
        if (ret)
            goto fail;
        mutex_init(&led->lock);
        timer_setup(&led->timer, board_led_tick, 0);
        ret = devm_add_action_or_reset(dev, board_led_stop, led);
        if (ret)
            goto fail;
        led->cdev.name = label;
        led->cdev.max_brightness = LED_FULL;
        led->cdev.brightness_set_blocking = board_led_set;
        led->cdev.groups = board_led_groups;
        ret = devm_led_classdev_register(dev, &led->cdev);
        if (ret)
            goto fail;
    }
    return 0;
fail:
    fwnode_handle_put(child);
    return ret;
}

static const struct of_device_id board_leds_of_match[] = {{.compatible = "phone-sysparts,board-leds"}, {}};
/* No MODULE_DEVICE_TABLE: the init loads the module by name, and the host's
 * modpost would measure the table with the host's struct sizes. */

static struct platform_driver board_leds_driver = {
    .probe = board_leds_probe,
    .driver =
        {
            .name = "board-leds",
            .of_match_table = board_leds_of_match,
        },
};
module_platform_driver(board_leds_driver);

MODULE_DESCRIPTION("The emulated board's LEDs: brightness 0-255 and two blink rhythms on GPIO lines");
MODULE_LICENSE("GPL");
