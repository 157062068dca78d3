<?php
// The helper the PHP interpreter runs before every request of the program (the auto_prepend_file of
// the database's php.ini). It answers only requests that carry the secret of this interpreter's
// start, turns warnings, exceptions and fatal errors into "X-Q7PHP-Error-*" reply headers, and, for a
// function call, calls the function with its JSON parameters and returns its result Base64-encoded
// in the header "X-Q7-FunctionResult".

if (defined('Q7_HELPER_LOADED')) {
    return;  // the helper named as the script to run, after it ran as the prepended file
}
define('Q7_HELPER_LOADED', true);

// Only the program that started this interpreter knows its secret: it is in the interpreter's own
// environment (read with local_only, so that a request cannot supply it) and in every request.
(function () {
    $expected = getenv('Q7_PHP_SECRET', true);
    $given = $_SERVER['_Q7_Secret'] ?? null;
    unset($_SERVER['_Q7_Secret'], $_ENV['_Q7_Secret']);
    if (!is_string($expected) || $expected === '' || !is_string($given) || !hash_equals($expected, $given)) {
        http_response_code(403);
        header('X-Q7PHP-Error-Code: 403');
        header('X-Q7PHP-Error-Message: The request was refused: it does not carry the secret of this interpreter.');
        exit;
    }
})();

function _q7_header_text($value): string
{
    return str_replace(["\r", "\n", "\0"], ' ', (string)$value);
}

function _q7_severity_name(int $type): string
{
    $names = [
        E_ERROR => 'E_ERROR', E_WARNING => 'E_WARNING', E_PARSE => 'E_PARSE', E_NOTICE => 'E_NOTICE',
        E_CORE_ERROR => 'E_CORE_ERROR', E_CORE_WARNING => 'E_CORE_WARNING', E_COMPILE_ERROR => 'E_COMPILE_ERROR',
        E_COMPILE_WARNING => 'E_COMPILE_WARNING', E_USER_ERROR => 'E_USER_ERROR', E_USER_WARNING => 'E_USER_WARNING',
        E_USER_NOTICE => 'E_USER_NOTICE', E_STRICT => 'E_STRICT', E_RECOVERABLE_ERROR => 'E_RECOVERABLE_ERROR',
        E_DEPRECATED => 'E_DEPRECATED', E_USER_DEPRECATED => 'E_USER_DEPRECATED',
    ];
    return $names[$type] ?? (string)$type;
}

// One error as a set of headers (several errors give several headers of each name).
function _q7_report_error($code, string $message, string $file, int $line, string $severity, string $trace): void
{
    if (headers_sent()) {
        return;
    }
    header('X-Q7PHP-Error-Code: ' . _q7_header_text($code), false);
    header('X-Q7PHP-Error-Message: ' . _q7_header_text($message), false);
    header('X-Q7PHP-Error-File: ' . _q7_header_text($file), false);
    header('X-Q7PHP-Error-Line: ' . $line, false);
    header('X-Q7PHP-Error-Severity: ' . _q7_header_text($severity), false);
    header('X-Q7PHP-Error-Trace: ' . _q7_header_text($trace), false);
}

set_error_handler(function (int $type, string $message, string $file = '', int $line = 0): bool {
    if (!(error_reporting() & $type)) {
        return false;  // silenced with @
    }
    $trace = (new Exception())->getTraceAsString();
    _q7_report_error($type, $message, $file, $line, _q7_severity_name($type), $trace);
    return true;
});

set_exception_handler(function (Throwable $error): void {
    _q7_report_error($error->getCode(), get_class($error) . ': ' . $error->getMessage(), $error->getFile(),
        $error->getLine(), 'exception', $error->getTraceAsString());
});

register_shutdown_function(function (): void {
    $last = error_get_last();
    $fatal = E_ERROR | E_PARSE | E_CORE_ERROR | E_COMPILE_ERROR | E_USER_ERROR | E_RECOVERABLE_ERROR;
    if ($last !== null && ($last['type'] & $fatal)) {
        _q7_report_error($last['type'], $last['message'], $last['file'], $last['line'],
            _q7_severity_name($last['type']), '');
    }
});

// Everything the script writes waits here, so that the headers above can still be sent at its end.
ob_start();

function _q7_result_text($value): string
{
    if (is_string($value)) {
        return $value;
    }
    if (is_bool($value)) {
        return $value ? 'true' : 'false';
    }
    if ($value === null) {
        return '';
    }
    if (is_float($value) && !is_finite($value)) {
        return is_nan($value) ? 'NaN' : ($value > 0 ? 'INF' : '-INF');
    }
    if ($value instanceof DateTimeInterface) {
        return $value->format('Y-m-d\TH:i:s.vP');
    }
    $text = json_encode($value, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES | JSON_PRESERVE_ZERO_FRACTION
        | JSON_PARTIAL_OUTPUT_ON_ERROR);
    return $text === false ? '' : $text;
}

(function () {
    $function = (string)($_SERVER['_Q7_FunctionName'] ?? '');
    $scriptPath = (string)($_SERVER['_Q7_ScriptPath'] ?? '');
    if ($function === '') {
        return;  // a script: the interpreter runs it next
    }
    if ($scriptPath !== '' && $scriptPath !== 'php_command') {
        require $scriptPath;  // the function may be one the script defines
    }
    $json = (string)($_SERVER['_Q7_FunctionParams'] ?? '');
    $parameters = $json === '' ? [] : json_decode($json, true);
    if (!is_array($parameters) || !array_is_list($parameters)) {
        _q7_report_error(2, 'The parameters are not a JSON array.', __FILE__, __LINE__, 'E_USER_ERROR', '');
        exit;
    }
    if (!is_callable($function)) {
        _q7_report_error(1, "The function '$function' does not exist.", __FILE__, __LINE__, 'E_USER_ERROR', '');
        exit;
    }
    try {
        $result = call_user_func_array($function, $parameters);
    } catch (Throwable $error) {
        _q7_report_error($error->getCode(), get_class($error) . ': ' . $error->getMessage(), $error->getFile(),
            $error->getLine(), 'exception', $error->getTraceAsString());
        exit;
    }
    header('X-Q7-FunctionResult: ' . base64_encode(_q7_result_text($result)));
    exit;
})();
