/* Base types of the toolkit's interface, usable from C and C++. */
#ifndef VKDICOM_TYPES_H
#define VKDICOM_TYPES_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

typedef uint8_t  V_UINT8;
typedef int8_t   V_INT8;
typedef uint16_t V_UINT16;
typedef int16_t  V_INT16;
typedef uint32_t V_UINT32;
typedef int32_t  V_INT32;
typedef uint64_t V_UINT64;
typedef int64_t  V_INT64;

/* Wide text: zero-terminated UTF-16. */
typedef char16_t V_WCHAR;

#ifndef BOOL
typedef int32_t BOOL;
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define VKDICOM_EXPORT __attribute__((visibility("default")))
#ifdef __cplusplus
#define VKDICOM_EXTERN_C extern "C"
#define VKDICOM_BEGIN_C extern "C" {
#define VKDICOM_END_C }
#else
#define VKDICOM_EXTERN_C
#define VKDICOM_BEGIN_C
#define VKDICOM_END_C
#endif
/* Declares an exported C function. */
#define VKDICOM_API VKDICOM_EXPORT
/* Marks an exported class. */
#define VKDICOM_CLASS VKDICOM_EXPORT

#endif
