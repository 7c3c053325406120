// Event-log message identifiers of the driver's message table (messages.mc).
// Layout of a status value: severity in bits 31..30 (1 informational,
// 3 error), customer bit 29, facility 7 in bits 27..16, number in bits 15..0.
#pragma once

#define MSG_LOAD_FAILED           0xE0070001u
#define MSG_DEVICE_STARTED        0x60070002u
#define MSG_START_FAILED          0xE0070003u
#define MSG_HW_TYPE_FAILED        0xE0070004u
#define MSG_TEXT                  0x60070005u
#define MSG_OUT_OF_MEMORY         0xE0070006u
#define MSG_WRONG_LIBRARY_VERSION 0xE0070007u
#define MSG_ADD_DEVICE_FAILED     0xE0070008u
#define MSG_UNKNOWN_HW_TYPE       0xE0070009u
