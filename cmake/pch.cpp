// The one source of the targets that build the shared precompiled headers (see
// nrv_reuse_precompiled_headers in NrvHelpers.cmake); it holds nothing itself.
