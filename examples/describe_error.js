'use strict';
// The module's errors carry {"category","message","status"} as their message.
function describeError(e) {
  try {
    const { category, message, status } = JSON.parse(e.message);
    return `${category}${status === null ? '' : ` ${status}`}: ${message}`;
  } catch {
    return e.message;
  }
}

module.exports = { describeError };
