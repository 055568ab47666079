<?php
// Talks to zez_iredid the way the CRM does and writes what came back,
// unchanged, to standard output.
//   php poll.php get PORT PATH   an http:// fetch with file_get_contents
//   php poll.php raw PORT        a raw fsockopen exchange; the request is
//                                read from standard input
// Exit status 1 when the daemon could not be reached or the fetch failed.

// The status line goes to standard error, so that an answer which is not
// HTTP at all can be told from an empty body.
function zez_get($port, $path)
{
    $context = stream_context_create(['http' => ['timeout' => 15, 'ignore_errors' => true]]);
    $body = @file_get_contents("http://127.0.0.1:$port$path", false, $context);
    if (isset($http_response_header[0]))
        fwrite(STDERR, $http_response_header[0] . "\n");
    return $body;
}

function zez_raw($port, $request)
{
    $sock = @fsockopen('127.0.0.1', (int)$port, $errno, $errstr, 15);
    if ($sock === false)
        return false;
    stream_set_timeout($sock, 15);
    fwrite($sock, $request);
    $answer = '';
    while (!feof($sock)) {
        $chunk = fread($sock, 65536);
        if ($chunk === false)
            break;
        $answer .= $chunk;
    }
    fclose($sock);
    return $answer;
}

$mode = $argv[1] ?? '';
$port = $argv[2] ?? '';
if ($mode === 'get' && isset($argv[3]))
    $got = zez_get($port, $argv[3]);
elseif ($mode === 'raw')
    $got = zez_raw($port, stream_get_contents(STDIN));
else {
    fwrite(STDERR, "usage: poll.php get PORT PATH | raw PORT < request\n");
    exit(2);
}
if ($got === false) {
    fwrite(STDERR, "poll.php: $mode request failed\n");
    exit(1);
}
echo $got;
