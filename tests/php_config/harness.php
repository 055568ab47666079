<?php
// Evaluates each generated configuration with PHP itself and prints what it
// holds for each asked key: one line "case<TAB>key-hex<TAB>value-hex", or
// "case<TAB>ERROR<TAB>message" when PHP refuses the file. A key counts as
// held when $config[key] or $config['data_paths'][key] is a string, which is
// how the daemon looks its settings up.
set_error_handler(function ($no, $text, $file, $line) {
    throw new ErrorException($text, 0, $no, $file, $line);
});

function zez_evaluate($path)
{
    ob_start();  // text outside the PHP tags is not a setting
    try {
        include $path;
    } finally {
        ob_end_clean();
    }
    return isset($config) ? $config : array();
}

function zez_held($config, $key)
{
    if (isset($config[$key]) && is_string($config[$key]))
        return $config[$key];
    if (isset($config['data_paths'][$key]) && is_string($config['data_paths'][$key]))
        return $config['data_paths'][$key];
    return '';
}

$jobs = json_decode(file_get_contents($argv[1]), true);
foreach ($jobs as $job) {
    try {
        $config = zez_evaluate($job['file']);
        foreach ($job['keys'] as $hex)
            echo $job['name'], "\t", $hex, "\t", bin2hex(zez_held($config, hex2bin($hex))), "\n";
    } catch (Throwable $e) {
        echo $job['name'], "\tERROR\t", str_replace(array("\n", "\t"), ' ', $e->getMessage()), "\n";
    }
}
