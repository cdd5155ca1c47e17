# cmake -DIN=libssh.a -DOUT=... -DOBJCOPY=... -DNM=... -P libssh_archive.cmake
# libssh's archive with its calls of recv and poll renamed to the read-ahead's (read_ahead.hpp).
# It fits only a libssh that reads and waits for its session socket with those two calls: one
# that read it with recv but waited another way would never see the bytes held for it, so such
# an archive stops the build instead. Reads of descriptors that are not sockets (read, for a
# proxy command's pipe) never come to the read-ahead and do not matter.
execute_process(
  COMMAND ${OBJCOPY} --redefine-sym recv=nrv_read_ahead_recv --redefine-sym poll=nrv_read_ahead_poll
          ${IN} ${OUT}.part
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy of ${IN} failed")
endif()
execute_process(COMMAND ${NM} --undefined-only ${OUT}.part OUTPUT_VARIABLE undefined
                ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm of ${OUT}.part failed")
endif()
foreach(want nrv_read_ahead_recv nrv_read_ahead_poll)
  if(NOT undefined MATCHES " U ${want}\n")
    message(FATAL_ERROR "${IN} does not call ${want} once renamed: the read-ahead does not fit this libssh")
  endif()
endforeach()
foreach(other ppoll select pselect epoll_wait epoll_pwait recvfrom recvmsg recvmmsg readv
        __recv_chk __recvfrom_chk __poll_chk __ppoll_chk)
  if(undefined MATCHES " U ${other}\n")
    message(FATAL_ERROR "${IN} calls ${other}: it may wait for or read its socket past the read-ahead")
  endif()
endforeach()
file(RENAME ${OUT}.part ${OUT})
