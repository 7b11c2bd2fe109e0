using System.Runtime.CompilerServices;

// The tests check the flat handles behind the objects.
[assembly: InternalsVisibleTo("Tarvo.Tests")]
