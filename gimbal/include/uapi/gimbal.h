/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/** \file
 * gimbal: ioctl interface of the "x-motor" and "y-motor" devices.
 *
 * Open a device read-only, query MOTOR_IOC_GET_INFO for the geometry, then
 * move, stop or calibrate with MOTOR_IOC_ACTION and poll MOTOR_IOC_GET_STATUS.
 * Every record is 16 bytes in the machine's byte order; bytes not named
 * below are zero in records from the driver and ignored in records to it.
 */
#ifndef _UAPI_GIMBAL_H
#define _UAPI_GIMBAL_H

#include <linux/ioctl.h>
#include <linux/types.h>

/** Names of the two axes' devices, under /dev. @{ */
#define MOTOR_DEV_X		"x-motor"
#define MOTOR_DEV_Y		"y-motor"
/** @} */
#define MOTOR_IOC_MAGIC		0xde	/**< ioctl type of both devices */
#define MOTOR_IOC_MAXNR		4	/**< highest ioctl number */
#define MOTOR_IOC_RECORD_SIZE	16	/**< bytes of every record */

/** Geometry of one axis: what converts between steps and degrees. */
struct motor_info {
	__s16 angle_range;	/**< end angle - start angle, degrees */
	__u16 max_speed;	/**< speed cap, 0.1 degree per second */
	__s16 max_steps;	/**< steps of the user range 0..max_steps */
	__s16 phy_min_steps;	/**< lower mechanical end, steps */
	__s16 phy_max_steps;	/**< upper mechanical end, steps */
	__s16 step0_angle;	/**< angle of position 0, degrees */
	__s8 forward_direction;	/**< 1: steps grow with the angle */
	__u8 reserved[3];
};

/** Position and motion of one axis, read with MOTOR_IOC_GET_STATUS. */
struct motor_status {
	__s16 steps;		/**< current position */
	__s16 speed;		/**< speed of the current or last move */
	__s8 is_rotating;	/**< 1 while a move runs */
	__s8 is_calibrating;	/**< 1 while a calibration runs */
	__s8 direction;		/**< +1 or -1, sense of the current or last move */
	__u8 reserved[9];
};

/** Soft limits of one axis, set with MOTOR_IOC_SET_LIMIT. */
struct motor_limit {
	__s16 limit_min;	/**< soft limits in steps; equal values reset them */
	__s16 limit_max;
	__u8 reserved[12];
};

/** What a struct motor_action asks for. */
enum motor_action_type {
	MOTOR_ACT_GOTO_END = 0,		/**< steps_pos low byte > 0: upper bound */
	MOTOR_ACT_ABS_MOVE = 1,		/**< steps_pos: target position */
	MOTOR_ACT_REL_MOVE = 2,		/**< steps_pos: signed step count */
	MOTOR_ACT_STOP = 3,		/**< ends the current move */
	MOTOR_ACT_CALIB_SWEEP = 4,	/**< calibrate at one end, go to the other */
	MOTOR_ACT_CALIB = 5,		/**< calibrate at one end and stay there */
};

/** struct motor_action flags. @{ */
#define MOTOR_ACT_F_WAIT	(1u << 0)	/**< return when the motion ended */
#define MOTOR_ACT_F_PHY		(1u << 1)	/**< bound by the mechanical range */
/** @} */

/** A move, stop or calibration request, given with MOTOR_IOC_ACTION. */
struct motor_action {
	__u32 type;		/**< enum motor_action_type */
	__u32 flags;		/**< MOTOR_ACT_F_* */
	__u16 speed;		/**< 0.1 degree per second; 0 means the fastest */
	__s16 steps_pos;	/**< target, step count or direction, by type */
	__u8 reserved[4];
};

/** The ioctls: read struct motor_info or struct motor_status, set the
 * limits, act, or print the axis's state to the kernel log. @{ */
#define MOTOR_IOC_GET_INFO	_IOR(MOTOR_IOC_MAGIC, 0, struct motor_info)
#define MOTOR_IOC_GET_STATUS	_IOR(MOTOR_IOC_MAGIC, 1, struct motor_status)
#define MOTOR_IOC_SET_LIMIT	_IOW(MOTOR_IOC_MAGIC, 2, struct motor_limit)
#define MOTOR_IOC_ACTION	_IOW(MOTOR_IOC_MAGIC, 3, struct motor_action)
#define MOTOR_IOC_DUMP		_IO(MOTOR_IOC_MAGIC, 4)
/** @} */

#endif /* _UAPI_GIMBAL_H */
