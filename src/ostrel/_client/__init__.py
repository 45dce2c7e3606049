"""The parts of the client stand-in, whose face is `ostrel.client` (the
`Lumbra` client and its errors); one concern per module, none importing
the face:

- `worker`: the worker process and its channel; `relay`: its output
  relayed while a call is under way; `worker_program`: the loop it runs,
  and the options and environment that give it the program's interpreter
  options; `wire`: the channel's messages (its text also heads the
  worker's program); `descriptors`: the child processes' pipes kept off
  the standard three.
- `local_store`: the data store behind the default URL (the service
  stand-in, started on first need); `progress`: the uploads' progress;
  `data_keys`: what a client's runs keep stored between them.
- `packages`: the pip packages a function uses; `shim_calls`: calls
  through `redadara`'s shims; `submodules`: cloudpickle's search for the
  submodules a shipped function reaches, remembered between calls.
"""
