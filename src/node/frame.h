// src/node: the Node-API layer, the only code that includes Node-API
// headers. The frame (this header and what it includes) owns registration
// and the module entry, argument conversion, wrapping with type tags, the
// asynchronous road (promise, task, settlement, failure watcher), streamed
// callbacks and result objects. Each JavaScript class is one table of rows in
// a file of its own:
//
//   template <> struct ClassTraits<Widget> {
//     static constexpr const char* name = "Widget";
//     static constexpr napi_type_tag tag{0x..., 0x...};
//   };
//   const ClassRecord kWidgetClass("Widget", {});
//   const ClassRecord kWidgetMethods("Widget", {
//       async_method<Widget, &get_thing, arg::Str>("getThing"),
//       constructor_record<Widget, &make_widget, arg::Str, arg::OptF64>(),
//   });
//
// Rows are listed in byte-wise order of their names.
#pragma once

#include "node/call.h"
#include "node/convert.h"
#include "node/error.h"
#include "node/registry.h"
#include "node/results.h"
#include "node/wrap.h"
