# The test GPIO chip at its fixed base, driven through the GPIO character
# device; it stays loaded for the steps after it.
set -e
insmod /modules/gpio_test_chip.ko base=100 ngpio=8
grep -q '^100 0 ' /sys/module/gpio_test_chip/parameters/state
/tests/gpio_chip_check
