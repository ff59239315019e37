/*
 * A motor move by ioctl: the "x-motor" (or "y-motor") device of the gimbal
 * module, driven with the records of gimbal.h alone (no library needed).
 *
 *   motor_move [DEVICE [DEGREES]]
 *
 * Opens /dev/DEVICE (default x-motor) read-only, reads the axis geometry,
 * moves to DEGREES (default 10) at the axis's speed cap, waiting in the
 * driver until the move has ended, then reads the position back. Exits 0
 * when the axis stopped where it was sent, 1 on a failure, 2 for a usage
 * error. The ioctls fail with errno as the driver's negative codes tell.
 *
 * Build: cc -std=c99 motor_move.c $(pkg-config --cflags libbasalt)
 * (for the include directory where gimbal.h is installed)
 */
#define _POSIX_C_SOURCE 200809L
#include <gimbal.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* Degrees to steps as the geometry gives them: position 0 is at
 * step0_angle, max_steps span angle_range, and forward_direction says
 * whether steps grow with the angle. Truncated toward zero. */
static int degrees_to_steps(const struct motor_info *in, double degrees) {
    double rel = degrees - in->step0_angle;
    if (in->forward_direction != 1)
        rel = -rel;
    return (int)(rel * in->max_steps / in->angle_range);
}

static int fail(const char *what) {
    fprintf(stderr, "motor_move: %s: %s\n", what, strerror(errno));
    return 1;
}

int main(int argc, char **argv) {
    const char *dev = argc > 1 ? argv[1] : MOTOR_DEV_X;
    double degrees = 10.0;
    char path[64], *end = NULL;
    struct motor_info info;
    struct motor_action act;
    struct motor_status st;
    int fd, target;

    if (argc > 2)
        degrees = strtod(argv[2], &end);
    if (argc > 3 || (end && (end == argv[2] || *end))) {
        fprintf(stderr, "usage: motor_move [DEVICE [DEGREES]]\n");
        return 2;
    }
    snprintf(path, sizeof path, "/dev/%s", dev);
    fd = open(path, O_RDONLY); /* the devices take read-only opens */
    if (fd < 0)
        return fail(path);
    if (ioctl(fd, MOTOR_IOC_GET_INFO, &info) != 0)
        return fail("MOTOR_IOC_GET_INFO");
    printf("%s: %d degrees over steps 0..%d, position 0 at %d degrees, speed cap %.1f deg/s\n",
           dev, info.angle_range, info.max_steps, info.step0_angle, info.max_speed / 10.0);
    if (info.angle_range == 0 || info.max_steps == 0) {
        fprintf(stderr, "motor_move: %s has no angle range\n", dev);
        return 1;
    }
    target = degrees_to_steps(&info, degrees);
    if (target < 0 || target > info.max_steps) {
        fprintf(stderr, "motor_move: %.1f degrees is step %d, outside 0..%d\n", degrees, target,
                info.max_steps);
        return 2;
    }

    /* Records are 16 bytes; bytes not named are zero. */
    memset(&act, 0, sizeof act);
    act.type = MOTOR_ACT_ABS_MOVE;
    act.flags = MOTOR_ACT_F_WAIT; /* return once the motion has ended */
    act.speed = info.max_speed;   /* 0.1 degree per second; 0: the fastest */
    act.steps_pos = (__s16)target;
    printf("moving to %.1f degrees (step %d)\n", degrees, target);
    if (ioctl(fd, MOTOR_IOC_ACTION, &act) != 0)
        return fail("MOTOR_IOC_ACTION");

    if (ioctl(fd, MOTOR_IOC_GET_STATUS, &st) != 0)
        return fail("MOTOR_IOC_GET_STATUS");
    printf("%s: at step %d, %s\n", dev, st.steps, st.is_rotating ? "still rotating" : "stopped");
    /* Closing releases the coils once the axis is at rest. */
    close(fd);
    return st.steps == target && !st.is_rotating ? 0 : 1;
}
