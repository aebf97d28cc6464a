# SPDX-License-Identifier: Apache-2.0
# OSAL_SANITIZE applies to every target of the build, GoogleTest included.
if(OSAL_SANITIZE)
  add_compile_options(-fsanitize=${OSAL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${OSAL_SANITIZE})
  if(OSAL_SANITIZE MATCHES "thread" AND OSAL_SANITIZE MATCHES "address")
    message(FATAL_ERROR "OSAL_SANITIZE: thread and address cannot be combined")
  endif()
endif()
